// Sessions on one host backend share what it made from the same sources: their
// forwards run on several threads at once, while other threads make and let go
// of what the backend makes for the same operations, and every result is the
// one a forward gives alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "orvane-ambra/ambra.h"
#include "orvane-qorm/core/host.h"
#include "orvane-qorm/core/session.h"
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/conv.h"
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

}  // namespace session_sharing_test
}  // namespace orvane
