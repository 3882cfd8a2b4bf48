// Host kernels: max and average pooling, by hand-computed tables and against
// windows read from an explicitly padded input over random shapes.
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "kernel_testing.h"
#include "orvane-zemi/ops/pool_norm.h"

namespace orvane {
namespace ambra {
namespace {

using testing_support::expectLibraryAgrees;
using testing_support::runKernel;
using testing_support::valueOf;
using zemi::FloatType;
using zemi::IntegerType;
using zemi::ScalarType;
using zemi::Value;
using Vec = std::vector<double>;

// Each row pairs an operation with an input and the output worked out by hand. The kernel's first
// output must match element by element within 1e-6, and the row's label names the case on failure.
TEST(KernelPool, HandTables) {
  const ScalarType f = FloatType::FP32();
  // Holds -1 to -16 in row-major order, so every real element is below zero and a padded position
  // read as 0 would win any maximum.
  Vec minus16(16);
  for (int i = 0; i < 16; ++i) minus16[i] = -(i + 1);
  // In the 3x3 stride-2 row with one pad on every side, each axis gets (4+2-2-1)/2+1 = 2 outputs.
  // The top-left window spans rows and columns -1..1, whose real elements are -1, -2, -5 and -6,
  // so its maximum is -1.
  const Value x44 = valueOf(f, {1, 1, 4, 4});
  // In the three averaging rows over 1 2 3 4 with one pad each side, the first window holds a pad,
  // 1 and 2. It averages to 3/2 = 1.5 over real elements, to 3/3 = 1 when the pad counts, and to
  // 3/2 = 1.5 with the divisor forced to 2.
  const Value x4 = valueOf(f, {1, 1, 4});
  // In the dilated row, window i reads elements i and i+2, so 1 and 2 give 2, and the output
  // length is (6-2-1)+1 = 4.
  const struct {
    const char* what;
    // In the row with one pad on the right, the pad adds no window: (4+1-2)/2+1 = 2 columns, as
    // without it. That leaves 4 rows of 2 windows, each the larger of an adjacent pair.
    zemi::Operation op;
    // In the last row the single top pad and single right pad give 2x2 windows. The top-right
    // window meets only the element 3, so it averages to 3, while the bottom-left one averages 4,
    // 5, 7 and 8 to 6.
    Vec input, expected;
  } rows[] = {
      // Padding never wins a maximum, even over negative numbers.
      {"max 3x3/2, pads 1", zemi::MaxPool2d(x44, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1), minus16, {-1, -2, -5, -6}},
      {"max 2 across, 1 down, pad right", zemi::MaxPool2d(x44, 2, 1, 2, 1, 0, 0, 0, 1, 1, 1), minus16,
       {-1, -3, -5, -7, -9, -11, -13, -15}},
      {"max dilated", zemi::MaxPool1d(valueOf(f, {1, 1, 6}), 2, 1, 0, 0, 2), {1, 5, 2, 4, 3, 0}, {2, 5, 3, 4}},
      {"average without padded elements", zemi::AvgPool1d(x4, 3, 1, 1, 1), {1, 2, 3, 4}, {1.5, 2, 3, 3.5}},
      {"average counting the padding", zemi::AvgPool1d(x4, 3, 1, 1, 1, true), {1, 2, 3, 4}, {1, 2, 3, 7.0 / 3}},
      {"average, divisor override", zemi::AvgPool1d(x4, 3, 1, 1, 1, true, 2), {1, 2, 3, 4}, {1.5, 3, 4.5, 3.5}},
      {"average 2x2/2, uneven pads", zemi::AvgPool2d(valueOf(f, {1, 1, 3, 3}), 2, 2, 2, 2, 1, 0, 0, 1),
       {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1.5, 3, 6, 7.5}},
  };
  for (const auto& row : rows) {
    // Only the first output's values are compared.
    const Vec got = runKernel(row.op, {row.input})[0].values;
    ASSERT_EQ(got.size(), row.expected.size()) << row.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], row.expected[i], 1e-6) << row.what << " " << i;
  }
}

TEST(KernelPool, MaxPoolingEdgesAndTypes) {
  // The windows over 1 NaN 3 2 are (1,NaN), (NaN,3) and (3,2). The NaN must come out of both
  // windows that contain it rather than lose to the other element.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Vec got = runKernel(zemi::MaxPool1d(valueOf(FloatType::FP64(), {1, 1, 4}), 2, 1, 0, 0, 1), {{1, nan, 3, 2}})[0].values;
  EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1])) << "a NaN is the maximum";
  EXPECT_EQ(got[2], 3);
  // A dilated window on a one-element input reads only padding.
  EXPECT_EQ(runKernel(zemi::MaxPool1d(valueOf(FloatType::FP32(), {1, 1}), 2, 1, 1, 1, 2), {{5}})[0].values,
            (Vec{-std::numeric_limits<double>::infinity()}));
  // For a signed 8-bit type the same padding-only window yields -128, the type's lowest value.
  EXPECT_EQ(runKernel(zemi::MaxPool1d(valueOf(IntegerType::SInt8(), {1, 1}), 2, 1, 1, 1, 2), {{5}})[0].values,
            (Vec{-128}));
  // A two-axis value is pooled along its last axis, so each of the 2 rows of 3 gives (3-1-1)+1 = 2
  // outputs, and 65535, the largest UInt16, comes through exactly.
  EXPECT_EQ(runKernel(zemi::MaxPool1d(valueOf(IntegerType::UInt16(), {2, 3}), 2, 1, 0, 0, 1),
                      {{7, 65535, 0, 1, 2, 3}})[0].values,
            (Vec{65535, 65535, 2, 3}));
  // NHWC: the window slides over H and W, never over C.
  const zemi::TensorType nhwc(FloatType::FP32(), zemi::Array<int64_t>({1, 2, 2, 2}), zemi::Layout::NHWC());
  // The input interleaves channels, so channel 0 holds 1 2 3 4 and channel 1 holds -1 -2 -3 -4.
  // One 2x2 window over each gives 4 and -1.
  EXPECT_EQ(runKernel(zemi::MaxPool2d(Value("", nhwc, zemi::make_host_mem()), 2, 2, 1, 1, 0, 0, 0, 0, 1, 1),
                      {{1, -1, 2, -2, 3, -3, 4, -4}})[0].values,
            (Vec{4, -1}));
  // Averaging over a signed 32-bit input is reported unsupported, so integer types are only run
  // through maxima.
  EXPECT_FALSE(KernelSupportsOp(zemi::AvgPool1d(valueOf(IntegerType::SInt32(), {1, 1, 4}), 2, 1, 0, 0)));
}

// ---------------------------------------------------------------------------
// Random shapes: every window read from the input padded explicitly (a NaN
// marks padding).

struct PoolCase {
  // Only the last dims slots of each array below are in use. The leading slots keep size 1, kernel
  // 1, stride 1, dilation 1 and no padding, so they add only a trivial loop level in directPool.
  int dims = 2;
  bool average = false, include_pad = false;
  // A divisor of 0 means no override, and include_pad and divisor are read only for averages.
  int64_t divisor = 0, batch = 1, channels = 1;
  std::array<int64_t, 3> in{1, 1, 1}, k{1, 1, 1}, s{1, 1, 1}, d{1, 1, 1}, pb{0, 0, 0}, pe{0, 0, 0};
  // The padded length minus the dilated window extent d*(k-1)+1, divided by the stride, plus one.
  // For example, in 5 with pads 1 and 0, k 3, d 2 and s 2 gives (6-5)/2+1 = 1.
  int64_t out(int a) const { return (in[a] + pb[a] + pe[a] - d[a] * (k[a] - 1) - 1) / s[a] + 1; }
};

// Builds the operation over a [batch, channels, spatial...] input. Kernel, stride and dilation are
// passed with the innermost slot before the middle one (the leading slot goes first in 3-D), but
// pads are passed in slot order, begin then end. This matches the hand rows above. The averaging
// builders take no dilation.
zemi::Operation makePool(const PoolCase& c, const ScalarType& type) {
  std::vector<int64_t> shape = {c.batch, c.channels};
  // Appends only the slots in use, so a 1-D case has shape [batch, channels, in[2]].
  for (int a = 3 - c.dims; a < 3; ++a) shape.push_back(c.in[a]);
  const Value x = valueOf(type, shape);
  const auto &k = c.k, &s = c.s, &d = c.d, &pb = c.pb, &pe = c.pe;
  if (c.average) {
    switch (c.dims) {
      case 1: return zemi::AvgPool1d(x, k[2], s[2], pb[2], pe[2], c.include_pad, c.divisor);
      case 2: return zemi::AvgPool2d(x, k[2], k[1], s[2], s[1], pb[1], pe[1], pb[2], pe[2], c.include_pad, c.divisor);
      default:
        return zemi::AvgPool3d(x, k[0], k[2], k[1], s[0], s[2], s[1], pb[0], pe[0], pb[1], pe[1], pb[2], pe[2],
                               c.include_pad, c.divisor);
    }
  }
  switch (c.dims) {
    case 1: return zemi::MaxPool1d(x, k[2], s[2], pb[2], pe[2], d[2]);
    case 2: return zemi::MaxPool2d(x, k[2], k[1], s[2], s[1], pb[1], pe[1], pb[2], pe[2], d[2], d[1]);
    default:
      return zemi::MaxPool3d(x, k[0], k[2], k[1], s[0], s[2], s[1], pb[0], pe[0], pb[1], pe[1], pb[2], pe[2], d[0],
                             d[2], d[1]);
  }
}

// Computes the expected result without the kernel. It copies the input into a NaN-filled padded
// buffer, then walks every window straight through that buffer.
Vec directPool(const PoolCase& c, const Vec& x) {
  // NaN marks padding, and the inputs this is given are whole numbers, so no real element is NaN.
  const double pad = std::numeric_limits<double>::quiet_NaN();
  std::array<int64_t, 3> p{}, out{};
  for (int a = 0; a < 3; ++a) {
    p[a] = c.in[a] + c.pb[a] + c.pe[a];
    out[a] = c.out(a);
  }
  // Unused slots contribute 1 to both products.
  const int64_t in_n = c.in[0] * c.in[1] * c.in[2], p_n = p[0] * p[1] * p[2];
  Vec xp(static_cast<size_t>(c.batch * c.channels * p_n), pad);
  // Each element lands at its own position shifted by the begin pad on every axis.
  for (int64_t nc = 0; nc < c.batch * c.channels; ++nc)
    for (int64_t i = 0; i < c.in[0]; ++i)
      for (int64_t j = 0; j < c.in[1]; ++j)
        for (int64_t l = 0; l < c.in[2]; ++l)
          xp[nc * p_n + ((i + c.pb[0]) * p[1] + j + c.pb[1]) * p[2] + l + c.pb[2]] =
              x[nc * in_n + (i * c.in[1] + j) * c.in[2] + l];
  Vec y;
  for (int64_t nc = 0; nc < c.batch * c.channels; ++nc)
    for (int64_t o0 = 0; o0 < out[0]; ++o0)
      for (int64_t o1 = 0; o1 < out[1]; ++o1)
        for (int64_t o2 = 0; o2 < out[2]; ++o2) {
          double best = -std::numeric_limits<double>::infinity(), sum = 0;
          int64_t inside = 0;
          for (int64_t k0 = 0; k0 < c.k[0]; ++k0)
            for (int64_t k1 = 0; k1 < c.k[1]; ++k1)
              for (int64_t k2 = 0; k2 < c.k[2]; ++k2) {
                // On each axis the padded position is the output index times the stride plus the
                // kernel index times the dilation.
                const double v = xp[nc * p_n + ((o0 * c.s[0] + k0 * c.d[0]) * p[1] + o1 * c.s[1] + k1 * c.d[1]) * p[2] +
                                    o2 * c.s[2] + k2 * c.d[2]];
                // Padding counts toward neither the maximum nor the sum. A window of padding alone
                // leaves best at -infinity, as the kernel gives for floats.
                if (std::isnan(v)) continue;
                best = std::max(best, v);
                sum += v;
                ++inside;
              }
          const int64_t window = c.k[0] * c.k[1] * c.k[2];
          // Uses the override when it is nonzero, else the full window size when padding counts,
          // else the number of real elements. A 3-wide window over a pad, 1 and 2 therefore
          // divides 3 by 3 or by 2.
          y.push_back(!c.average ? best : sum / static_cast<double>(c.divisor ? c.divisor : c.include_pad ? window : inside));
        }
  return y;
}

// Draws a case in which every axis in use yields at least one output window.
PoolCase randomPool(std::mt19937& rng, bool average) {
  // Both bounds are inclusive.
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  PoolCase c;
  c.average = average;
  c.dims = static_cast<int>(pick(1, 3));
  c.batch = pick(1, 2);
  c.channels = pick(1, 3);
  if (average) {
    c.include_pad = pick(0, 1) == 1;
    // A divisor override is drawn one time in three, between 1 and 5.
    c.divisor = pick(0, 2) == 2 ? pick(1, 5) : 0;
  }
  for (int a = 3 - c.dims; a < 3; ++a) {
    // 3-D inputs are held to at most 5 per axis to keep their size small.
    c.in[a] = pick(2, c.dims == 3 ? 5 : 9);
    c.k[a] = pick(1, 4);
    c.s[a] = pick(1, 3);
    // Averages keep dilation 1 because makePool's average builders take none.
    c.d[a] = average ? 1 : pick(1, 2);
    // Each pad is at most half the kernel, rounded down.
    c.pb[a] = pick(0, c.k[a] / 2);
    c.pe[a] = pick(0, c.k[a] / 2);
    // A negative numerator means the dilated window cannot fit in the padded axis. For example, in
    // 2 with k 4, d 2 and no pads gives 2-6-1 = -5, and the whole case is then redrawn.
    if (c.in[a] + c.pb[a] + c.pe[a] - c.d[a] * (c.k[a] - 1) - 1 < 0) return randomPool(rng, average);
  }
  return c;
}

TEST(KernelPool, RandomShapesAgainstPaddedWindows) {
  // The seed is fixed, so every run draws the same sixty cases.
  std::mt19937 rng(321);
  const ScalarType max_types[] = {FloatType::FP64(), FloatType::FP32(), IntegerType::SInt32(), IntegerType::UInt8()};
  for (int round = 0; round < 60; ++round) {
    // Even rounds test maxima and odd rounds test averages.
    const bool average = round % 2 == 1;
    const PoolCase c = randomPool(rng, average);
    // Averages use FP64 on rounds 1, 5, 9 and so on, and FP32 on rounds 3, 7 and so on. Maxima
    // cycle through the four types every eight rounds.
    const ScalarType type = average ? (round % 4 == 1 ? FloatType::FP64() : FloatType::FP32()) : max_types[(round / 2) % 4];
    const bool unsigned_type = type.isUInt(8);
    Vec x(static_cast<size_t>(c.batch * c.channels * c.in[0] * c.in[1] * c.in[2]));
    // Whole numbers in [-50, 50], or [0, 50] for UInt8, fit every type tested, so the same doubles
    // feed both the kernel and the reference.
    for (double& v : x) v = std::uniform_int_distribution<int>(unsigned_type ? 0 : -50, 50)(rng);
    const Vec expected = directPool(c, x);
    const Vec got = runKernel(makePool(c, type), {x})[0].values;
    ASSERT_EQ(got.size(), expected.size()) << round;
    for (size_t i = 0; i < got.size(); ++i) {
      // The tolerance grows with the magnitude of the expected value and is never below 1e-5.
      ASSERT_NEAR(got[i], expected[i], 1e-5 * std::max(1.0, std::fabs(expected[i])))
          << "round " << round << " element " << i << " dims " << c.dims << " average " << average;
    }
  }
}

// Runs random FP32 pooling cases and one NHWC case through expectLibraryAgrees. It then checks
// that two operations without a library primitive report usesLibrary as false.
TEST(KernelPoolLibrary, AgreesWithTheLoopsAtEveryThreadCount) {
  std::mt19937 rng(8);
  // Sizes the input from the operation's own setup and fills it with uniform reals in [-1, 1). It
  // shares rng with randomPool, so the order of draws fixes every case.
  auto values = [&](const zemi::Operation& op) {
    Vec x(static_cast<size_t>(MakeSetup(op).inputs[0]->numElements()));
    for (double& v : x) v = std::uniform_real_distribution<double>(-1, 1)(rng);
    return std::vector<Vec>{x};
  };
  for (int round = 0; round < 24; ++round) {
    PoolCase c = randomPool(rng, round % 2 == 1);
    // Clears any drawn divisor because an average with an override stays on the loops, as checked
    // at the end.
    c.divisor = 0;
    const zemi::Operation op = makePool(c, FloatType::FP32());
    expectLibraryAgrees(op, values(op), "round " + std::to_string(round));
  }
  // Batch 2, a 9x9 image with 8 channels, a 3x3 window with stride 2 and one pad on each side.
  const zemi::TensorType nhwc(FloatType::FP32(), zemi::Array<int64_t>({2, 9, 9, 8}), zemi::Layout::NHWC());
  const zemi::MaxPool2d op(Value("", nhwc, zemi::make_host_mem()), 3, 3, 2, 2, 1, 1, 1, 1, 1, 1);
  expectLibraryAgrees(op, values(op), "NHWC");
  // What the library has no primitive for stays on the loops.
  const Value x = valueOf(FloatType::FP32(), {1, 1, 4});
  EXPECT_FALSE(MakeKernel(zemi::AvgPool1d(x, 2, 1, 0, 0, false, 3))->usesLibrary());
  // A dilated window that reads only padding also stays on the loops.
  EXPECT_FALSE(MakeKernel(zemi::MaxPool1d(valueOf(FloatType::FP32(), {1, 1}), 2, 1, 1, 1, 2))->usesLibrary());
}

}  // namespace
}  // namespace ambra
}  // namespace orvane
