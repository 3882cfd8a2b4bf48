// The C++ side of bench/bench_session_threads.py, which compiles it against
// each build it compares (a Python forward holds the interpreter lock, so
// only C++ reaches forwards on several threads at once).
//
//   session_threads SESSIONS FORWARDS THREADS
//
// SESSIONS sessions on one host backend (CreateByOrder, each after the one
// before: they share what the backend made where the build shares it), each
// forwarding FORWARDS times on a thread of its own, the library kernels at
// THREADS threads. Prints {"seconds": wall time of all the forwards, "cpu":
// the processor time the process took meanwhile, "differing": forwards whose
// output was not the one a lone forward gave}.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane-ambra/ambra.h"
#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/session.h"
#include "orvane-zemi/core/compile_target.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/conv.h"
#include "orvane-zemi/ops/pool_norm.h"

namespace zemi = orvane::zemi;
namespace qorm = orvane::qorm;

namespace {

zemi::TensorType f32(const std::vector<int64_t>& shape) {
  return zemi::TensorType(zemi::FloatType::FP32(), zemi::Array<int64_t>(shape),
                          zemi::Layout::Default(static_cast<int64_t>(shape.size())));
}

zemi::Params weights(const std::vector<int64_t>& shape, int step) {
  int64_t count = 1;
  for (int64_t e : shape) count *= e;
  std::shared_ptr<uint8_t> data(new uint8_t[static_cast<size_t>(count) * sizeof(float)],
                                std::default_delete<uint8_t[]>());
  auto* values = reinterpret_cast<float*>(data.get());
  for (int64_t i = 0; i < count; ++i) values[i] = static_cast<float>((i * step) % 13 - 6) / 64.0f;
  return zemi::Params(data, static_cast<uint64_t>(count) * sizeof(float), "w", f32(shape), zemi::make_host_mem(),
                      false);
}

// Input [1, 16, 28, 28] -> Conv2d 3 x 3 -> ReLU -> Conv2d 3 x 3 -> ReLU ->
// MaxPool2d 2 x 2 -> Conv2d 1 x 1 to 32 channels -> Softmax over the
// channels -> Output: a small image network, each convolution run as one with
// its ReLU.
zemi::Network network() {
  zemi::Network net("threads", zemi::Framework::ONNX, "1.0", false, false, zemi::MakeDefaultAiTarget());
  zemi::Input input(zemi::Array<zemi::TensorType>({f32({1, 16, 28, 28})}));
  net.addOp(input);
  zemi::Conv2d a(input->outputs[0], weights({16, 16, 3, 3}, 5), {}, 1, 1, 1, 1, 1, 1, 1, 1);
  zemi::ReLU ra(a->outputs[0]);
  zemi::Conv2d b(ra->outputs[0], weights({16, 16, 3, 3}, 7), {}, 1, 1, 1, 1, 1, 1, 1, 1);
  zemi::ReLU rb(b->outputs[0]);
  zemi::MaxPool2d pool(rb->outputs[0], 2, 2, 2, 2, 0, 0, 0, 0, 1, 1);
  zemi::Conv2d c(pool->outputs[0], weights({32, 16, 1, 1}, 3), {}, 1, 1, 0, 0, 0, 0, 1, 1);
  zemi::Softmax softmax(c->outputs[0], 1);
  for (const zemi::Operation& op : std::vector<zemi::Operation>{a, ra, b, rb, pool, c, softmax}) net.addOp(op);
  net.addOp(zemi::Output(zemi::Array<zemi::Value>({softmax->outputs[0]})));
  return net;
}

std::vector<uint8_t> bytesOf(const qorm::Tensor& t) {
  std::vector<uint8_t> out(static_cast<size_t>(t.byteSize()));
  t.read(out.data(), 0, t.byteSize());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SESSIONS FORWARDS THREADS\n", argv[0]);
    return 2;
  }
  const int sessions = std::atoi(argv[1]), forwards = std::atoi(argv[2]), threads = std::atoi(argv[3]);
  qorm::Ambra::setThreadsNum(threads);
  const zemi::Network net = network();
  const qorm::Backend host = qorm::Backend::MakeByTypeKey(std::string(zemi::TypeKeyOf<qorm::AmbraNode>()));
  qorm::Tensor x(f32({1, 16, 28, 28}));
  x.mallocOn(qorm::HostDevice::MemRegion());
  x.fill<float>([](uint64_t i) { return static_cast<float>(static_cast<int64_t>(i % 23) - 11) / 8.0f; });
  std::vector<qorm::Session> made;
  for (int k = 0; k < sessions; ++k) {
    made.push_back(qorm::Session::CreateByOrder(net.view(), {host}, {qorm::HostDevice::Default()}));
  }
  const std::vector<uint8_t> alone = bytesOf(made[0].forward({x})[0]);
  for (const qorm::Session& s : made) s.forward({x});  // each session's first forward, not timed
  std::atomic<int> differing{0};
  std::vector<std::thread> running;
  timespec cpu_start{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_start);
  const auto start = std::chrono::steady_clock::now();
  for (const qorm::Session& s : made) {
    running.emplace_back([&, s] {
      for (int turn = 0; turn < forwards; ++turn) {
        if (bytesOf(s.forward({x})[0]) != alone) ++differing;
      }
    });
  }
  for (std::thread& t : running) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  timespec cpu_end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_end);
  const double cpu = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) +
                     static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) * 1e-9;
  std::printf("{\"seconds\": %.6f, \"cpu\": %.6f, \"differing\": %d}\n", seconds, cpu, differing.load());
  return 0;
}
