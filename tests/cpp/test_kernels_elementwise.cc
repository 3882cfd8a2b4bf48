// Host kernels: the framework (element conversions, threads, registry) and the
// elementwise family.
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "kernel_testing.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/comparison.h"

namespace orvane {
namespace ambra {
namespace {

using testing_support::runKernel;
using testing_support::valueOf;
using zemi::FloatType;
using zemi::IntegerType;

TEST(KernelConvert, FloatToIntegerTruncatesAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ConvertElem<int8_t>(-2.9), -2);
  EXPECT_EQ(ConvertElem<int8_t>(300.0), 127);
  EXPECT_EQ(ConvertElem<int8_t>(-300.0), -128);
  EXPECT_EQ(ConvertElem<int32_t>(nan), 0);
  EXPECT_EQ(ConvertElem<uint8_t>(-1.0), 0);
  EXPECT_EQ(ConvertElem<int64_t>(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ConvertElem<uint8_t>(int32_t{257}), 1);  // integers wrap
  EXPECT_EQ(ConvertElem<bool>(0.5), true);
  EXPECT_EQ(ConvertElem<bool>(int64_t{0}), false);
}

TEST(KernelThreads, EveryIndexOnceAtAnyCount) {
  for (int32_t threads : {1, 2, 4, 7}) {
    SetThreadCount(threads);
    std::vector<std::atomic<int>> seen(10007);
    ParallelFor(10007, 10, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) seen[i]++;
    });
    for (auto& s : seen) ASSERT_EQ(s.load(), 1) << threads;
  }
  SetThreadCount(4);
  EXPECT_THROW(SetThreadCount(0), Error);
  EXPECT_EQ(ThreadCount(), 4);
}

TEST(KernelThreads, ErrorsReachTheCallerAndNestedLoopsRun) {
  SetThreadCount(4);
  EXPECT_THROW(ParallelFor(1000, 1, [](int64_t b, int64_t) {
                 if (b > 500) ORVANE_THROW("boom");
               }),
               Error);
  std::atomic<int64_t> total{0};
  ParallelFor(8, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      ParallelFor(100, 1, [&](int64_t bb, int64_t ee) { total += ee - bb; });
    }
  });
  EXPECT_EQ(total.load(), 800);
  // Two threads asking at once both finish.
  std::thread other([] { ParallelFor(100000, 1, [](int64_t, int64_t) {}); });
  ParallelFor(100000, 1, [](int64_t, int64_t) {});
  other.join();
}

TEST(KernelElementwise, BroadcastingAndComparisons) {
  const zemi::Value a = valueOf(FloatType::FP32(), {2, 3});
  const zemi::Value b = valueOf(FloatType::FP32(), {3});
  const std::vector<double> av = {1, 5, 3, -1, 0, 9}, bv = {2, 2, 2};
  EXPECT_EQ(runKernel(zemi::Maximum(a, b), {av, bv})[0].values, (std::vector<double>{2, 5, 3, 2, 2, 9}));
  EXPECT_EQ(runKernel(zemi::Minimum(b, a), {bv, av})[0].values, (std::vector<double>{1, 2, 2, -1, 0, 2}));
  EXPECT_EQ(runKernel(zemi::Greater(a, b), {av, bv})[0].values, (std::vector<double>{0, 1, 1, 0, 0, 1}));
  const zemi::Value c = valueOf(zemi::BoolType::Create(), {2, 1});
  EXPECT_EQ(runKernel(zemi::Where(a, b, c), {av, bv, {1, 0}})[0].values,
            (std::vector<double>{1, 5, 3, 2, 2, 2}));
}

TEST(KernelElementwise, IntegerTypes) {
  const zemi::Value a = valueOf(IntegerType::SInt8(), {4});
  const zemi::Value b = valueOf(IntegerType::SInt8(), {4});
  EXPECT_EQ(runKernel(zemi::Maximum(a, b), {{-128, 127, 0, 5}, {-1, 3, 0, 9}})[0].values,
            (std::vector<double>{-1, 127, 0, 9}));
  EXPECT_EQ(runKernel(zemi::LessEqual(a, b), {{1, 2, 3, 4}, {1, 1, 4, 4}})[0].values,
            (std::vector<double>{1, 0, 1, 1}));
}

TEST(KernelElementwise, UnaryActivation) {
  const zemi::Value x = valueOf(FloatType::FP64(), {3});
  const auto out = runKernel(zemi::Tanhshrink(x), {{-1.0, 0.0, 2.0}})[0].values;
  for (size_t i = 0; i < 3; ++i) {
    const double v = std::vector<double>{-1.0, 0.0, 2.0}[i];
    EXPECT_DOUBLE_EQ(out[i], v - std::tanh(v));
  }
}

TEST(KernelRegistry, SupportFollowsTheElementTypes) {
  const zemi::Value f16 = valueOf(FloatType::FP16(), {2});
  EXPECT_FALSE(KernelSupportsOp(zemi::Maximum(f16, f16)));
  const zemi::Value i32 = valueOf(IntegerType::SInt32(), {2});
  EXPECT_TRUE(KernelSupportsOp(zemi::Maximum(i32, i32)));
  EXPECT_FALSE(KernelSupportsOp(zemi::Tanhshrink(i32)));  // a float function only
  zemi::testing_support::expectError([&] { MakeKernel(zemi::Maximum(f16, f16)); },
                                     "has no type the host kernels compute in");
}

}  // namespace
}  // namespace ambra
}  // namespace orvane
