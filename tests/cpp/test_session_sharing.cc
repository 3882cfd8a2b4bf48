// Sessions on one host backend share what it made from the same sources: their
// forwards run on several threads at once, while other threads make and let go
// of what the backend makes for the same operations, or change the thread
// count the library kernels are made for, and every result is the one a
// forward gives alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "orvane-ambra/ambra.h"
#include "orvane-ambra/parallel.h"
#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/session.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/conv.h"
#include "orvane-zemi/ops/pool_norm.h"
#include "orvane-zemi/core/compile_target.h"
#include "test_util.h"

namespace orvane {
namespace session_sharing_test {

using zemi::testing_support::f32;

zemi::Params weights(std::vector<int64_t> shape, int step) {
  int64_t count = 1;
  for (int64_t e : shape) count *= e;
  std::shared_ptr<uint8_t> data(new uint8_t[static_cast<size_t>(count) * sizeof(float)],
                                std::default_delete<uint8_t[]>());
  auto* values = reinterpret_cast<float*>(data.get());
  for (int64_t i = 0; i < count; ++i) values[i] = static_cast<float>((i * step) % 13 - 6) / 32.0f;
  return zemi::Params(data, static_cast<uint64_t>(count) * sizeof(float), "w", f32(shape), zemi::make_host_mem(),
                      false);
}

// Input [1, 8, 8, 8] -> Conv2d 3 x 3 -> ReLU (run as one) -> Conv2d 3 x 3 -> Sigmoid -> Output.
struct Chain {
  zemi::Network net{"shared", zemi::Framework::ONNX, "1.0", false, false, zemi::MakeDefaultAiTarget()};
  std::vector<zemi::Operation> ops;

  Chain() {
    zemi::Input input(zemi::Array<zemi::TensorType>({f32({1, 8, 8, 8})}));
    net.addOp(input);
    zemi::Conv2d first(input->outputs[0], weights({8, 8, 3, 3}, 5), {}, 1, 1, 1, 1, 1, 1, 1, 1);
    zemi::ReLU relu(first->outputs[0]);
    zemi::Conv2d second(relu->outputs[0], weights({8, 8, 3, 3}, 7), {}, 1, 1, 1, 1, 1, 1, 1, 1);
    zemi::Sigmoid sigmoid(second->outputs[0]);
    ops = {first, relu, second, sigmoid};
    for (const zemi::Operation& op : ops) net.addOp(op);
    net.addOp(zemi::Output(zemi::Array<zemi::Value>({sigmoid->outputs[0]})));
  }
};

std::vector<float> valuesOf(const qorm::Tensor& t) {
  std::vector<float> out(static_cast<size_t>(t.byteSize() / sizeof(float)));
  t.read(out.data(), 0, t.byteSize());
  return out;
}

TEST(SessionSharing, ForwardsOnSeveralThreadsWhileWhatTheyShareIsMadeAndLetGo) {
  Chain chain;
  const qorm::Backend host = qorm::Backend::MakeByTypeKey(std::string(zemi::TypeKeyOf<qorm::AmbraNode>()));
  const qorm::Session first =
      qorm::Session::CreateByOrder(chain.net.view(), {host}, {qorm::HostDevice::Default()});
  qorm::Tensor x(f32({1, 8, 8, 8}));
  x.mallocOn(qorm::HostDevice::MemRegion());
  x.fill<float>([](uint64_t i) { return static_cast<float>(static_cast<int64_t>(i % 11) - 5) / 4.0f; });
  const std::vector<float> alone = valuesOf(first.forward({x})[0]);

  std::vector<qorm::Session> sessions = {first};
  for (int k = 0; k < 3; ++k) sessions.push_back(first.sub(0));
  std::atomic<bool> stop{false};
  std::atomic<int> differing{0};
  std::vector<std::thread> threads;
  for (const qorm::Session& s : sessions) {
    threads.emplace_back([&, s] {
      for (int turn = 0; turn < 30; ++turn) {
        const std::vector<float> got = valuesOf(s.forward({x})[0]);
        for (size_t i = 0; i < got.size(); ++i) {
          if (std::abs(got[i] - alone[i]) > 1e-6f) ++differing;
        }
      }
    });
  }
  // What the backend has for the operations, asked for and let go again and
  // again meanwhile: found shared, or made and dropped.
  std::thread churn([&] {
    while (!stop) {
      for (const zemi::Operation& op : chain.ops) host.initForward(op);
      host.fuse({chain.ops[0], chain.ops[1], chain.ops[2]});
    }
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(differing.load(), 0);
}

// Input [1, 8, 12, 12] -> Conv2d 3 x 3 -> ReLU (run as one) -> Conv2d 3 x 3
// with a reflected border (padded first) -> InstanceNorm2d -> MaxPool2d 2 x 2
// -> Softmax over the channels -> Output: library kernels that reorder their
// tensors into the layouts the library chose, pad, and compute statistics.
struct LibraryChain {
  zemi::Network net{"library", zemi::Framework::ONNX, "1.0", false, false, zemi::MakeDefaultAiTarget()};

  LibraryChain() {
    zemi::Input input(zemi::Array<zemi::TensorType>({f32({1, 8, 12, 12})}));
    net.addOp(input);
    zemi::Conv2d first(input->outputs[0], weights({8, 8, 3, 3}, 5), {}, 1, 1, 1, 1, 1, 1, 1, 1);
    zemi::ReLU relu(first->outputs[0]);
    zemi::Conv2d reflected(relu->outputs[0], weights({8, 8, 3, 3}, 7), {}, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                           zemi::PaddingMode::REFLECT);
    zemi::InstanceNorm2d norm(reflected->outputs[0]);
    zemi::MaxPool2d pool(norm->outputs[0], 2, 2, 2, 2, 0, 0, 0, 0, 1, 1);
    zemi::Softmax softmax(pool->outputs[0], 1);
    for (const zemi::Operation& op : std::vector<zemi::Operation>{first, relu, reflected, norm, pool, softmax}) {
      net.addOp(op);
    }
    net.addOp(zemi::Output(zemi::Array<zemi::Value>({softmax->outputs[0]})));
  }
};

std::vector<uint8_t> bytesOf(const qorm::Tensor& t) {
  std::vector<uint8_t> out(static_cast<size_t>(t.byteSize()));
  t.read(out.data(), 0, t.byteSize());
  return out;
}

// Sessions sharing one backend forward on several threads while another
// thread changes the thread count again and again: each shared library kernel
// is made again for the new count while the others run it, and every output
// is, byte for byte, what a forward alone gives at one of the two counts.
TEST(SessionSharing, ForwardsOnSeveralThreadsWhileTheThreadCountChanges) {
  const int32_t count_before = ambra::ThreadCount();
  LibraryChain chain;
  const qorm::Backend host = qorm::Backend::MakeByTypeKey(std::string(zemi::TypeKeyOf<qorm::AmbraNode>()));
  qorm::Tensor x(f32({1, 8, 12, 12}));
  x.mallocOn(qorm::HostDevice::MemRegion());
  x.fill<float>([](uint64_t i) { return static_cast<float>(static_cast<int64_t>(i % 23) - 11) / 4.0f; });
  const auto session = [&] {
    return qorm::Session::CreateByOrder(chain.net.view(), {host}, {qorm::HostDevice::Default()});
  };
  // Alone, at each count: a session made for it (whose kernels are made for it).
  std::vector<std::vector<uint8_t>> alone;
  for (int32_t count : {1, 2}) {
    ambra::SetThreadCount(count);
    alone.push_back(bytesOf(session().forward({x})[0]));
  }
  std::vector<qorm::Session> sessions;
  for (int k = 0; k < 4; ++k) sessions.push_back(session());  // made at 2 threads, sharing their kernels
  sessions.push_back(sessions[0].sub(0));
  std::atomic<bool> stop{false};
  std::atomic<int> differing{0}, forwards{0};
  std::thread toggle([&] {
    for (int32_t count = 1; !stop; count = 3 - count) {
      ambra::SetThreadCount(count);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> threads;
  for (const qorm::Session& s : sessions) {
    threads.emplace_back([&, s] {
      for (int turn = 0; turn < 40; ++turn) {
        const std::vector<uint8_t> got = bytesOf(s.forward({x})[0]);
        if (got != alone[0] && got != alone[1]) ++differing;
        ++forwards;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  toggle.join();
  ambra::SetThreadCount(count_before);
  EXPECT_EQ(forwards.load(), 200);
  EXPECT_EQ(differing.load(), 0);
}

}  // namespace session_sharing_test
}  // namespace orvane
