// Host kernels: the framework (element conversions, threads, registry) and the
// elementwise family.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <thread>

#include "kernel_testing.h"
#include "orvane-zemi/ops/activation.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/comparison.h"

namespace orvane {
namespace ambra {
namespace {

using testing_support::runKernel;
using testing_support::valueOf;
using zemi::FloatType;
using zemi::IntegerType;

// Float to integer drops the fraction toward zero (-2.9 gives -2) and clamps to the target range
// (300 gives 127, 1e30 gives the int64 maximum), and NaN gives 0. Integer to integer wraps
// instead, so 257 modulo 256 is 1. Any nonzero value, even 0.5, converts to true.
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

// 10007 is prime, so no thread count here splits it evenly. Atomic counters let concurrent ranges
// increment without losing counts, and each slot must end at exactly 1, neither skipped nor
// visited twice.
TEST(KernelThreads, EveryIndexOnceAtAnyCount) {
  for (int32_t threads : {1, 2, 4, 7}) {
    SetThreadCount(threads);
    std::vector<std::atomic<int>> seen(10007);
    ParallelFor(10007, 10, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) seen[i]++;
    });
    for (auto& s : seen) ASSERT_EQ(s.load(), 1) << threads;
  }
  // A count of zero is rejected with Error and leaves the previous count of 4 in place.
  SetThreadCount(4);
  EXPECT_THROW(SetThreadCount(0), Error);
  EXPECT_EQ(ThreadCount(), 4);
}

TEST(KernelThreads, ErrorsReachTheCallerAndNestedLoopsRun) {
  SetThreadCount(4);
  // An exception thrown inside any range starting past 500 must surface in the calling thread as
  // Error.
  EXPECT_THROW(ParallelFor(1000, 1, [](int64_t b, int64_t) {
                 if (b > 500) ORVANE_THROW("boom");
               }),
               Error);
  std::atomic<int64_t> total{0};
  // A ParallelFor called from inside another must still run to completion: 8 outer indices each
  // run 100 inner ones, 800 in all.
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

// a is [[1, 5, 3], [-1, 0, 9]] and b = [2, 2, 2] broadcasts over its rows. Maximum therefore gives
// 2, 5, 3, 2, 2, 9, and Greater marks 5, 3 and 9.
TEST(KernelElementwise, BroadcastingAndComparisons) {
  const zemi::Value a = valueOf(FloatType::FP32(), {2, 3});
  const zemi::Value b = valueOf(FloatType::FP32(), {3});
  const std::vector<double> av = {1, 5, 3, -1, 0, 9}, bv = {2, 2, 2};
  EXPECT_EQ(runKernel(zemi::Maximum(a, b), {av, bv})[0].values, (std::vector<double>{2, 5, 3, 2, 2, 9}));
  EXPECT_EQ(runKernel(zemi::Minimum(b, a), {bv, av})[0].values, (std::vector<double>{1, 2, 2, -1, 0, 2}));
  EXPECT_EQ(runKernel(zemi::Greater(a, b), {av, bv})[0].values, (std::vector<double>{0, 1, 1, 0, 0, 1}));
  // The condition of shape [2, 1] broadcasts across columns. Row 0 is true and takes a's 1, 5, 3;
  // row 1 is false and takes b's 2, 2, 2.
  const zemi::Value c = valueOf(zemi::BoolType::Create(), {2, 1});
  EXPECT_EQ(runKernel(zemi::Where(a, b, c), {av, bv, {1, 0}})[0].values,
            (std::vector<double>{1, 5, 3, 2, 2, 2}));
}

// A shape that does not broadcast to the target (more axes, or an extent
// neither 1 nor the target's) is refused, never read past its end; so is a
// kernel's output of another shape than its inputs broadcast to.
TEST(KernelElementwise, ShapesThatDoNotBroadcastAreRefused) {
  // Stride 0 marks an axis that is missing or of extent 1 and so repeats. {3, 1} against {2, 3, 4}
  // reads axis 1 with stride 1 and the other two not at all.
  EXPECT_EQ(BroadcastStrides({3, 1}, {2, 3, 4}), (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(BroadcastStrides({2, 3}, {2, 3}), (std::vector<int64_t>{3, 1}));
  // Refused cases: two axes onto one, extent 4 onto 2, 4 onto 5, and 2 onto 3.
  const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> refused = {
      {{1, 4}, {1}}, {{4}, {1, 2}}, {{4}, {1, 4, 5}}, {{2, 3}, {3, 3}}};
  for (const auto& [shape, target] : refused) {
    EXPECT_THROW(BroadcastStrides(shape, target), Error) << shape.size() << " axes to " << target.size();
  }
  // The kernel is built for inputs that broadcast to [1, 4] but is handed an output of shape [1].
  // That mismatch must throw instead of writing a partial result.
  const std::unique_ptr<Kernel> kernel =
      MakeKernel(zemi::Maximum(valueOf(FloatType::FP32(), {1, 4}), valueOf(FloatType::FP32(), {4})));
  std::vector<float> a(4), b(4), y(1);
  EXPECT_THROW(kernel->run({KTensor{a.data(), Elem::F32, {1, 4}}, KTensor{b.data(), Elem::F32, {4}}},
                           {KTensor{y.data(), Elem::F32, {1}}}),
               Error);
}

// int8 comparisons hold across the full range, -128 and 127 included.
TEST(KernelElementwise, IntegerTypes) {
  const zemi::Value a = valueOf(IntegerType::SInt8(), {4});
  const zemi::Value b = valueOf(IntegerType::SInt8(), {4});
  EXPECT_EQ(runKernel(zemi::Maximum(a, b), {{-128, 127, 0, 5}, {-1, 3, 0, 9}})[0].values,
            (std::vector<double>{-1, 127, 0, 9}));
  EXPECT_EQ(runKernel(zemi::LessEqual(a, b), {{1, 2, 3, 4}, {1, 1, 4, 4}})[0].values,
            (std::vector<double>{1, 0, 1, 1}));
  EXPECT_EQ(runKernel(zemi::Less(a, b), {{1, 2, 3, 4}, {1, 1, 4, 4}})[0].values, (std::vector<double>{0, 0, 1, 0}));
  EXPECT_EQ(runKernel(zemi::Equal(a, b), {{-1, 2, -128, 4}, {-1, 1, -128, -4}})[0].values,
            (std::vector<double>{1, 0, 1, 0}));
  // Sums and products wrap around, signed or not.
  EXPECT_EQ(runKernel(zemi::Add(a, b), {{127, -128, -5, 100}, {1, -1, 3, 27}})[0].values,
            (std::vector<double>{-128, 127, -2, 127}));
  // Products wrap modulo 256 as well: 127 * 2 = 254 gives -2, -128 * -1 = 128 gives -128, and 16 *
  // 8 = 128 gives -128.
  EXPECT_EQ(runKernel(zemi::Multiply(a, b), {{127, -128, -5, 16}, {2, -1, 3, 8}})[0].values,
            (std::vector<double>{-2, -128, -15, -128}));
  const zemi::Value s16 = valueOf(IntegerType::SInt16(), {3});
  // In 16 bits, -300 * 300 = -90000 wraps to -90000 + 131072 = 41072, which reads as -24464 when
  // signed. Likewise 182 * 182 = 33124 reads as -32412.
  EXPECT_EQ(runKernel(zemi::Multiply(s16, s16), {{-300, -1, 182}, {300, -1, 182}})[0].values,
            (std::vector<double>{-24464, 1, -32412}));
  const zemi::Value u16 = valueOf(IntegerType::UInt16(), {3});
  // Unsigned 16-bit arithmetic wraps modulo 65536: 65535 * 65535 leaves 1, 256 * 256 leaves 0, and
  // 65535 + 1 gives 0.
  EXPECT_EQ(runKernel(zemi::Multiply(u16, u16), {{65535, 256, 3}, {65535, 256, 5}})[0].values,
            (std::vector<double>{1, 0, 15}));
  EXPECT_EQ(runKernel(zemi::Add(u16, u16), {{65535, 1, 3}, {1, 65535, 5}})[0].values, (std::vector<double>{0, 0, 8}));
}

// Where against a loop written here, for values of every size (1, 2, 4 and 8
// bytes) and conditions of several types: a float condition of -0 is false
// and NaN true, an integer one counts all of its bytes.
TEST(KernelElementwise, WhereAgainstALoopForEveryElementSize) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The condition of shape [3] broadcasts over both rows of the [2, 3] operands, so element i is
  // chosen by cond[i % 3].
  const std::vector<int64_t> shape = {2, 3}, cond_shape = {3};
  // Values sit at the edges of each type, such as int16 -32768 and 32767, or int64 2^40 + 1, which
  // needs more bits than float32's 24-bit significand. Any value passed through a narrower type
  // would therefore change and be caught.
  const struct {
    const char* what;
    zemi::ScalarType type;
    std::vector<double> a, b;
  } values[] = {
      {"bool", zemi::BoolType::Create(), {1, 0, 1, 1, 0, 1}, {0, 1, 0, 0, 1, 0}},
      {"int8", IntegerType::SInt8(), {-128, 1, 2, 3, 4, 127}, {10, 11, 12, 13, 14, 15}},
      {"int16", IntegerType::SInt16(), {-32768, 300, 2, 3, 4, 32767}, {-1, -2, -3, -4, -5, -6}},
      {"fp32", FloatType::FP32(), {0.5, -1.25, 2, 3, 4, 1048576.5}, {-7, -8, -9, -10, -11, -12}},
      {"int64", IntegerType::SInt64(), {1099511627777.0, -1099511627777.0, 2, 3, 4, 5}, {-1, -2, -3, -4, 1e15, -6}},
      {"fp64", FloatType::FP64(), {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {1e300, -1e300, 3, 4, 5, 6}},
  };
  // The int16 256 and the uint32 65536 are zero in their lowest byte. A kernel that read only that
  // byte would therefore take them as false.
  const struct {
    const char* what;
    zemi::ScalarType type;
    std::vector<double> cond;
    std::vector<bool> holds;
  } conds[] = {
      {"fp32", FloatType::FP32(), {-0.0, nan, 2.5}, {false, true, true}},
      {"fp64", FloatType::FP64(), {nan, 0.0, -1e-300}, {true, false, true}},
      {"int16", IntegerType::SInt16(), {256, 0, -1}, {true, false, true}},
      {"uint32", IntegerType::UInt32(), {0, 65536, 0}, {false, true, false}},
      {"bool", zemi::BoolType::Create(), {1, 0, 0}, {true, false, false}},
  };
  for (const auto& v : values) {
    for (const auto& c : conds) {
      // Every value type meets every condition type, thirty pairs in all, and each result element
      // is checked against the choice written out below.
      const zemi::Value a = valueOf(v.type, shape), b = valueOf(v.type, shape), k = valueOf(c.type, cond_shape);
      const std::vector<double> got = runKernel(zemi::Where(a, b, k), {v.a, v.b, c.cond})[0].values;
      ASSERT_EQ(got.size(), 6u);
      for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i], c.holds[i % 3] ? v.a[i] : v.b[i]) << v.what << " under " << c.what << ", element " << i;
      }
    }
  }
}

// Tanhshrink computes x - tanh(x), checked within a few ulps of the same formula evaluated in
// double.
TEST(KernelElementwise, UnaryActivation) {
  const zemi::Value x = valueOf(FloatType::FP64(), {3});
  const auto out = runKernel(zemi::Tanhshrink(x), {{-1.0, 0.0, 2.0}})[0].values;
  for (size_t i = 0; i < 3; ++i) {
    const double v = std::vector<double>{-1.0, 0.0, 2.0}[i];
    EXPECT_DOUBLE_EQ(out[i], v - std::tanh(v));
  }
}

// ReLU below the threshold with alpha 0 is +0, never 0 * x = -0 (so
// 1 / relu(x) is +inf), in both float types, on the fast loops and the
// reference ones.
TEST(KernelElementwise, ReLUOfANegativeIsPositiveZero) {
  for (const zemi::ScalarType& type : {zemi::ScalarType(FloatType::FP32()), zemi::ScalarType(FloatType::FP64())}) {
    for (bool library : {true, false}) {
      SetLibraryKernels(library);
      const std::vector<double> out = runKernel(zemi::ReLU(valueOf(type, {3})), {{-3.0, -1e-30, 2.0}})[0].values;
      EXPECT_EQ(out, (std::vector<double>{0, 0, 2}));
      // EXPECT_EQ cannot tell -0 from +0, so the sign bit is checked separately for both negative
      // inputs, -3 and the tiny -1e-30.
      EXPECT_FALSE(std::signbit(out[0]) || std::signbit(out[1])) << library;
    }
  }
  // Library kernels are switched back on for later tests.
  SetLibraryKernels(true);
}

// Each vectorised unary kernel against a loop written here, on lengths that
// are no multiple of a vector width, with the values the branches turn on
// (thresholds, bounds, infinities, NaN) among them.
TEST(KernelElementwise, UnaryKernelsAgainstLoopsOnRaggedLengths) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  using Fn = std::function<double(double)>;
  // Each row pairs a way to build the op on any input with a double reference. Hardsigmoid's
  // reference widens 0.2f rather than using 0.2, because the op receives its slope as a float.
  const struct {
    const char* what;
    std::function<zemi::Operation(zemi::Value)> make;
    Fn ref;
  } rows[] = {
      {"relu", [](zemi::Value x) { return zemi::ReLU(x); }, [](double v) { return v < 0 ? 0.0 : v; }},
      {"relu with slope, cap and threshold", [](zemi::Value x) { return zemi::ReLU(x, 0.25f, 6.0f, 0.5f); },
       [](double v) { return v < 0.5 ? 0.25 * (v - 0.5) : (v >= 6 ? 6.0 : v); }},
      {"hardtanh", [](zemi::Value x) { return zemi::Hardtanh(x, -0.5f, 2.0f); },
       [](double v) { return v < -0.5 ? -0.5 : (v > 2 ? 2.0 : v); }},
      {"clamp", [](zemi::Value x) { return zemi::ClampScalar(x, -1.0f, 1.5f); },
       [](double v) { return v < -1 ? -1.0 : (v > 1.5 ? 1.5 : v); }},
      {"hardsigmoid", [](zemi::Value x) { return zemi::Hardsigmoid(x, 0.2f, 0.5f); },
       [](double v) { return std::min(1.0, std::max(0.0, static_cast<double>(0.2f) * v + 0.5)); }},
      {"hardswish", [](zemi::Value x) { return zemi::Hardswish(x); },
       [](double v) { return v * std::min(std::max(v + 3, 0.0), 6.0) / 6; }},
      {"softshrink", [](zemi::Value x) { return zemi::Softshrink(x, 0.5f); },
       [](double v) { return v > 0.5 ? v - 0.5 : (v < -0.5 ? v + 0.5 : 0.0); }},
      {"hardshrink", [](zemi::Value x) { return zemi::Hardshrink(x, 0.5f); },
       [](double v) { return std::fabs(v) > 0.5 ? v : 0.0; }},
      {"abs", [](zemi::Value x) { return zemi::Abs(x); }, [](double v) { return std::fabs(v); }},
      {"neg", [](zemi::Value x) { return zemi::Neg(x); }, [](double v) { return -v; }},
      {"sigmoid", [](zemi::Value x) { return zemi::Sigmoid(x); }, [](double v) { return 1 / (1 + std::exp(-v)); }},
      {"elu", [](zemi::Value x) { return zemi::ELU(x, 1.5f); }, [](double v) { return v > 0 ? v : 1.5 * std::expm1(v); }},
  };
  // Lengths sit one below and one above 8, 16 and 32, plus a tiny one and a very large one, so
  // runs end both on whole blocks and with leftover tails.
  for (int64_t n : {1, 3, 7, 9, 15, 17, 31, 33, 100003}) {
    std::vector<double> input(static_cast<size_t>(n));
    const double specials[] = {-inf, inf, nan, 0.5, -0.5, 6.0, -1.0, 1.5, 2.0, -3.0, 3.0, 0.0};
    for (int64_t i = 0; i < n; ++i) {
      // Every fifth element takes the next of the twelve specials in turn, and the rest are sine
      // samples within [-7.5, 7.5]. For example, i = 4 takes -inf and i = 9 takes inf.
      input[i] = i % 5 == 4 ? specials[(i / 5) % 12] : std::sin(0.37 * static_cast<double>(i)) * 7.5;
    }
    for (const zemi::ScalarType& type : {zemi::ScalarType(FloatType::FP32()), zemi::ScalarType(FloatType::FP64())}) {
      const bool single = type.isFP32();
      for (bool library : {true, false}) {
        SetLibraryKernels(library);
        for (const auto& row : rows) {
          const std::vector<double> out = runKernel(row.make(valueOf(type, {n})), {input})[0].values;
          for (int64_t i = 0; i < n; ++i) {
            // For float32, the reference sees the input already rounded to float, as the kernel
            // does, so only the kernel's own arithmetic is measured.
            const double x = single ? static_cast<double>(static_cast<float>(input[i])) : input[i];
            const double want = std::isnan(x) ? x : row.ref(x);  // NaN goes through every one
            if (std::isnan(want)) {
              ASSERT_TRUE(std::isnan(out[i])) << row.what << " of " << x;
              continue;
            }
            // An infinite result, such as abs of -inf or neg of inf, must match exactly, since a
            // tolerance means nothing there.
            if (std::isinf(want)) {
              ASSERT_EQ(out[i], want) << row.what << " of " << x;
              continue;
            }
            // The tolerance is relative above magnitude 1 and absolute below it: for fp32, a want
            // of 6 allows 6e-6 and a want of 0.01 allows 1e-6.
            const double tolerance = (single ? 1e-6 : 1e-14) * std::max(1.0, std::fabs(want));
            ASSERT_NEAR(out[i], want, tolerance) << row.what << " of " << x << ", n " << n << ", library " << library;
          }
        }
      }
    }
  }
  // Library kernels go back on for the tests that follow.
  SetLibraryKernels(true);
}

// Broadcasting binary kernels against a loop written here that walks the
// output's multi-index and reads each operand at its own (broadcast) index.
TEST(KernelElementwise, BroadcastingBinaryKernelsAgainstLoops) {
  using Shape = std::vector<int64_t>;
  // The shapes cover equal lengths, trailing and inner broadcasts, and both sides broadcasting at
  // once. They also include an empty [0, 3] with no element to compute.
  const struct {
    Shape a, b;
  } shapes[] = {
      {{17}, {17}},          {{2, 3, 5}, {5}},          {{2, 3, 5}, {3, 1}},       {{2, 1, 5}, {1, 3, 1}},
      {{4, 1}, {1}},         {{1, 17}, {3, 1}},         {{2, 3, 4, 9}, {3, 1, 9}}, {{3, 33}, {3, 1}},
      {{1}, {2, 1, 19}},     {{5, 1, 7}, {5, 3, 7}},    {{0, 3}, {3}},             {{129, 130}, {130}},
  };
  const struct {
    const char* what;
    std::function<zemi::Operation(zemi::Value, zemi::Value)> make;
    std::function<double(double, double)> ref;
  } ops[] = {
      {"add", [](zemi::Value a, zemi::Value b) { return zemi::Add(a, b); }, [](double x, double y) { return x + y; }},
      {"multiply", [](zemi::Value a, zemi::Value b) { return zemi::Multiply(a, b); },
       [](double x, double y) { return x * y; }},
      {"maximum", [](zemi::Value a, zemi::Value b) { return zemi::Maximum(a, b); },
       [](double x, double y) { return std::max(x, y); }},
      {"divide", [](zemi::Value a, zemi::Value b) { return zemi::Div(a, b, zemi::DivNode::Mode::NONE); },
       [](double x, double y) { return x / y; }},
      {"greater", [](zemi::Value a, zemi::Value b) { return zemi::Greater(a, b); },
       [](double x, double y) { return x > y ? 1.0 : 0.0; }},
      {"less", [](zemi::Value a, zemi::Value b) { return zemi::Less(a, b); },
       [](double x, double y) { return x < y ? 1.0 : 0.0; }},
      {"less or equal", [](zemi::Value a, zemi::Value b) { return zemi::LessEqual(a, b); },
       [](double x, double y) { return x <= y ? 1.0 : 0.0; }},
  };
  // Maps a flat output index to the flat index of an input that broadcasts to it. It peels output
  // digits from the last axis, aligns input axes from the right and skips missing axes and those
  // of extent 1. Meanwhile it builds the input's row-major stride. For out [2, 3, 5] and in [3,
  // 1], flat 23 is (1, 1, 3), giving input index 1.
  auto broadcastIndex = [](const Shape& out, const Shape& in, int64_t flat) {
    int64_t index = 0, stride = 1;
    for (int64_t d = static_cast<int64_t>(out.size()) - 1, k = static_cast<int64_t>(in.size()) - 1; d >= 0; --d, --k) {
      const int64_t i = flat % out[d];
      flat /= out[d];
      if (k >= 0) {
        if (in[k] != 1) index += i * stride;
        stride *= in[k];
      }
    }
    return index;
  };
  for (const auto& sh : shapes) {
    // Output extents align both shapes from the right and count a missing axis as 1; where one
    // extent is 1, the other is taken. So [2, 1, 5] with [1, 3, 1] gives [2, 3, 5].
    Shape out(std::max(sh.a.size(), sh.b.size()));
    for (size_t d = 0; d < out.size(); ++d) {
      const int64_t ea = d + sh.a.size() >= out.size() ? sh.a[d + sh.a.size() - out.size()] : 1;
      const int64_t eb = d + sh.b.size() >= out.size() ? sh.b[d + sh.b.size() - out.size()] : 1;
      out[d] = ea == 1 ? eb : ea;
    }
    int64_t na = 1, nb = 1, n = 1;
    for (int64_t e : sh.a) na *= e;
    for (int64_t e : sh.b) nb *= e;
    for (int64_t e : out) n *= e;
    std::vector<double> av(static_cast<size_t>(na)), bv(static_cast<size_t>(nb));
    // Small deterministic values are used. b's values are integers offset by 4.5 and so never
    // zero, which keeps every divide finite.
    for (int64_t i = 0; i < na; ++i) av[i] = static_cast<double>((i * 7) % 13) - 6;
    for (int64_t i = 0; i < nb; ++i) bv[i] = static_cast<double>((i * 5) % 11) - 4.5;
    for (const auto& op : ops) {
      const zemi::Value a = valueOf(FloatType::FP32(), sh.a), b = valueOf(FloatType::FP32(), sh.b);
      const std::vector<double> got = runKernel(op.make(a, b), {av, bv})[0].values;
      ASSERT_EQ(static_cast<int64_t>(got.size()), n) << op.what;
      for (int64_t i = 0; i < n; ++i) {
        // The reference is computed in double and rounded once to float, and the kernel's fp32
        // output must equal it exactly.
        const double want = static_cast<float>(op.ref(av[broadcastIndex(out, sh.a, i)], bv[broadcastIndex(out, sh.b, i)]));
        ASSERT_EQ(got[i], want) << op.what << " element " << i;
      }
    }
  }
}

// FP16 has no host kernel type, SInt32 does for Maximum, and Tanhshrink is refused on integers.
// MakeKernel on an unsupported op fails with an error.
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
