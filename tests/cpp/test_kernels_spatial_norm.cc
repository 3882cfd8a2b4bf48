// Host kernels: softmax and the normalisations, by hand-computed tables and,
// over random shapes and axis sets, against statistics gathered per element.
#include <cmath>
#include <map>
#include <random>

#include "kernel_testing.h"
#include "orvane-zemi/ops/pool_norm.h"

namespace orvane {
namespace ambra {
namespace {

using testing_support::expectLibraryAgrees;
using testing_support::paramsOf;
using testing_support::runKernel;
using testing_support::valueOf;
using zemi::FloatType;
using zemi::IntegerType;
using zemi::ScalarType;
using zemi::Value;
using Vec = std::vector<double>;

// Checks the sizes first. A size mismatch stops only this helper, so the caller's later checks
// still run. Each element is then compared on its own and labelled with its index.
void expectNear(const Vec& got, const Vec& expected, double tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << what << " element " << i;
}

// Each table row builds one op, runs its kernel on a single input and compares output 0 with
// values worked out by hand.
TEST(KernelNorm, HandTables) {
  const ScalarType f = FloatType::FP32();
  const Value x23 = valueOf(f, {2, 3});
  // s is the exponential sum of the row 1, 2, 3, so softmax of that row gives e^k / s.
  const double e1 = std::exp(1.0), e2 = std::exp(2.0), e3 = std::exp(3.0), s = e1 + e2 + e3;
  // Traced: the mean is 2 and the variance is 2/3, divided by n and not by n - 1. So 1 maps to -1
  // / sqrt(2/3) = -sqrt(1.5). The row 2, 4, 6 gives the same result.
  const double r = std::sqrt(1.5);  // (x - mean) / std for 1, 2, 3
  // Worked rows: with eps 0.5, the row 0.3, 0, 0 has norm 0.3, below eps, so it is divided by 0.5
  // to give 0.6. In the batch norm rows, each element is multiplied by its channel's first
  // parameter and gets the second added, e.g. 3 * 3 + 20 = 29. In [N, C] the channel is the last
  // axis, so 2 * 3 + 20 = 26.
  const struct {
    const char* what;
    zemi::Operation op;
    Vec input, expected;
  } rows[] = {
      {"softmax along the last axis", zemi::Softmax(x23, -1), {1, 2, 3, 0, 0, 0},
       {e1 / s, e2 / s, e3 / s, 1.0 / 3, 1.0 / 3, 1.0 / 3}},
      {"softmax along the first axis", zemi::Softmax(x23, 0), {1, 2, 3, 1, 0, 3},
       {0.5, e2 / (e2 + 1), 0.5, 0.5, 1 / (e2 + 1), 0.5}},
      {"softmax of large values", zemi::Softmax(valueOf(f, {2}), 0), {1000, 1000}, {0.5, 0.5}},
      {"log softmax", zemi::LogSoftmax(x23, 1), {1, 2, 3, 0, 0, 0},
       {1 - std::log(s), 2 - std::log(s), 3 - std::log(s), -std::log(3.0), -std::log(3.0), -std::log(3.0)}},
      {"L2 normalize rows", zemi::Normalize(x23, {1}), {3, 4, 0, 0, 0, 0}, {0.6, 0.8, 0, 0, 0, 0}},
      {"L1 normalize both axes", zemi::Normalize(x23, {0, 1}, 1.0f), {1, -1, 2, 0, 0, 4}, {0.125, -0.125, 0.25, 0, 0, 0.5}},
      {"eps bounds the divisor", zemi::Normalize(x23, {-1}, 2.0f, 0.5f), {0.3, 0, 0, 0.3, 0.4, 0},
       {0.6, 0, 0, 0.6, 0.8, 0}},
      {"layer norm, last axis", zemi::LayerNorm(x23, {-1}, 0.0f), {1, 2, 3, 2, 4, 6}, {-r, 0, r, -r, 0, r}},
      {"layer norm, gamma and beta",
       zemi::LayerNorm(x23, {1}, 0.0f, paramsOf({3}, {1, 2, 3}), paramsOf({3}, {0, 0, 1})), {1, 2, 3, 1, 2, 3},
       {-r, 0, 3 * r + 1, -r, 0, 3 * r + 1}},
      {"layer norm, first axis", zemi::LayerNorm(x23, {0}, 0.0f), {1, 4, 0, 3, 6, 2}, {-1, -1, -1, 1, 1, 1}},
      {"instance norm per sample and channel, gamma and beta per channel",
       zemi::InstanceNorm1d(valueOf(f, {2, 2, 2}), 0.0f, paramsOf({2}, {1, 10}), paramsOf({2}, {0, 5})),
       {1, 3, 4, 6, 0, 4, 7, 9}, {-1, 1, -5, 15, -1, 1, -5, 15}},
      {"instance norm, unbatched 2-D", zemi::InstanceNorm2d(valueOf(f, {1, 2, 2}), 0.0f), {1, 1, 3, 3}, {-1, -1, 1, 1}},
      {"batch norm: x * variance + mean", zemi::BatchNorm2d(valueOf(f, {1, 2, 1, 2}), paramsOf({2}, {2, 3}), paramsOf({2}, {10, 20})),
       {1, 2, 3, 4}, {12, 14, 29, 32}},
      {"batch norm over [N, C]", zemi::BatchNorm1d(valueOf(f, {2, 2}), paramsOf({2}, {2, 3}), paramsOf({2}, {10, 20})),
       {1, 2, 3, 4}, {12, 26, 16, 32}},
  };
  // A tolerance of 1e-5 leaves room for FP32 rounding in every row.
  for (const auto& row : rows) expectNear(runKernel(row.op, {row.input})[0].values, row.expected, 1e-5, row.what);
}

// Large inputs: without the row maximum subtracted first, exp overflows and
// the quotient is NaN. In both float types, on the library and the loops.
TEST(KernelNorm, SoftmaxOfLargeValuesSubtractsTheRowMaximum) {
  // Two equal entries in a row each get 1/2, so every log softmax output is log(1/2).
  const double log_half = -std::log(2.0);
  for (const ScalarType& type : {ScalarType(FloatType::FP32()), ScalarType(FloatType::FP64())}) {
    for (bool library : {true, false}) {
      // The library switch is global. It is set on each pass and turned back on at the end of the
      // test, so later tests start with the library enabled.
      SetLibraryKernels(library);
      const Value x = valueOf(type, {2, 2});
      const std::string what = std::string(library ? "library " : "loops ") + (type.isFP32() ? "FP32" : "FP64");
      // In the row 1000, -1000, exp(-2000) underflows to zero after the maximum is subtracted,
      // which gives exactly 1 and 0.
      expectNear(runKernel(zemi::Softmax(x, 1), {{1000, 1000, 1000, -1000}})[0].values, {0.5, 0.5, 1, 0}, 1e-7,
                 what + " softmax");
      // FP32 holds 1000 to 6e-5: the log of the sum is subtracted at that magnitude.
      expectNear(runKernel(zemi::LogSoftmax(x, 1), {{1000, 1000, -1000, -1000}})[0].values,
                 {log_half, log_half, log_half, log_half}, type.isFP32() ? 1e-4 : 1e-12, what + " log softmax");
    }
  }
  // Restores the library setting so tests that follow do not inherit the loops.
  SetLibraryKernels(true);
}

// With shape {1, 1, 2, 2} in NHWC, the values 1, 10, 3, 30 interleave two channels: 1, 3 and 10,
// 30. Each channel normalises to -1, 1. Batch norm gives 1 * 2 + 0 = 2 and 10 * 3 + 1 = 31.
TEST(KernelNorm, NamedLayoutsAndTypes) {
  // NHWC: channels last; the statistics run over H and W of each channel.
  const zemi::TensorType nhwc(FloatType::FP64(), zemi::Array<int64_t>({1, 1, 2, 2}), zemi::Layout::NHWC());
  // The value has an empty name and host memory, so only its type and layout matter here.
  const Value x("", nhwc, zemi::make_host_mem());
  expectNear(runKernel(zemi::InstanceNorm2d(x, 0.0f), {{1, 10, 3, 30}})[0].values, {-1, -1, 1, 1}, 1e-12, "instance norm");
  expectNear(runKernel(zemi::BatchNorm2d(x, paramsOf({2}, {2, 3}), paramsOf({2}, {0, 1})), {{1, 10, 3, 30}})[0].values,
             {2, 31, 6, 91}, 1e-12, "batch norm");
  // Softmax on a signed integer input is expected to have no kernel.
  EXPECT_FALSE(KernelSupportsOp(zemi::Softmax(valueOf(IntegerType::SInt32(), {4}), 0)));
  // Parameters whose size does not fit the input are refused when the kernel is made.
  zemi::BatchNorm2d bad(valueOf(FloatType::FP32(), {1, 3, 2, 2}), paramsOf({3}, {1, 1, 1}), paramsOf({3}, {0, 0, 0}));
  // Replacing the parameter after construction with two entries for three channels means the
  // mismatch is caught only when MakeKernel checks it.
  bad->mean = paramsOf({2}, {0, 0});
  zemi::testing_support::expectError([&] { MakeKernel(bad); }, "one per channel");
}

// ---------------------------------------------------------------------------
// Random shapes: each element's statistics gathered in a map keyed by the
// indices of the axes outside the normalised set.

struct Stats {
  // Sums gathered per group: sum and sq give the mean and variance, abs_p sums |x|^3 for the
  // 3-norm, and top and exp_sum give softmax.
  double sum = 0, sq = 0, abs_p = 0, top = -INFINITY, exp_sum = 0;
  int64_t n = 0;
};

// Splits a row-major flat index into per-axis indices, starting from the last axis. Reduced axes
// are set to 0, so elements that differ only along reduced axes share a key. Example: shape {2,
// 3}, with axis 1 reduced, and flat 4 gives key {1, 0}.
std::vector<int64_t> keyOf(int64_t flat, const std::vector<int64_t>& shape, const std::vector<bool>& reduced) {
  std::vector<int64_t> key(shape.size(), 0);
  for (int64_t a = static_cast<int64_t>(shape.size()) - 1; a >= 0; --a) {
    // flat is still divided on reduced axes so the indices of the outer axes stay correct.
    key[a] = reduced[a] ? 0 : flat % shape[a];
    flat /= shape[a];
  }
  return key;
}

TEST(KernelNorm, RandomShapesAgainstGatheredStatistics) {
  // The fixed seed makes every round's shapes and inputs reproducible.
  std::mt19937 rng(55);
  // Both bounds are inclusive.
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  for (int round = 0; round < 40; ++round) {
    const int64_t rank = pick(1, 4);
    std::vector<int64_t> shape;
    for (int64_t a = 0; a < rank; ++a) shape.push_back(pick(1, 5));
    std::vector<bool> reduced(static_cast<size_t>(rank), false);
    zemi::Array<int64_t> axes;
    for (int64_t a = 0; a < rank; ++a) {
      if (pick(0, 1) == 1) {
        reduced[a] = true;
        // A chosen axis is randomly written in negative form, e.g. axis 1 of rank 3 as -2, so
        // negative axes are covered.
        axes.push_back(pick(0, 1) == 1 ? a : a - rank);
      }
    }
    // If the random draw picked no axes, axis 0 is used so there is always at least one.
    if (axes.empty()) {
      reduced[0] = true;
      axes.push_back(0);
    }
    // Softmax reduces along the first chosen axis only, turned into its non-negative index.
    const int64_t soft_axis = axes[0] < 0 ? axes[0] + rank : axes[0];
    const ScalarType type = round % 2 == 0 ? FloatType::FP64() : FloatType::FP32();
    const Value x = valueOf(type, shape);
    int64_t n = 1;
    for (int64_t e : shape) n *= e;
    Vec input(static_cast<size_t>(n));
    for (double& v : input) v = std::uniform_real_distribution<double>(-2, 2)(rng);
    // Softmax groups come from a separate mask with one reduced axis, so they are keyed apart from
    // the groups for the other norms.
    std::vector<bool> soft(static_cast<size_t>(rank), false);
    soft[soft_axis] = true;
    std::map<std::vector<int64_t>, Stats> groups, soft_groups;
    for (int64_t i = 0; i < n; ++i) {
      Stats& g = groups[keyOf(i, shape, reduced)];
      g.sum += input[i];
      g.sq += input[i] * input[i];
      // Normalize is run with p = 3, so the cube of each magnitude is summed.
      g.abs_p += std::pow(std::fabs(input[i]), 3);
      ++g.n;
      Stats& sg = soft_groups[keyOf(i, shape, soft)];
      sg.top = std::max(sg.top, input[i]);
    }
    // A second pass is needed because each exponential is shifted by its group's final maximum,
    // which is known only after the first pass.
    for (int64_t i = 0; i < n; ++i) {
      Stats& sg = soft_groups[keyOf(i, shape, soft)];
      sg.exp_sum += std::exp(input[i] - sg.top);
    }
    Vec layer(input.size()), normalized(input.size()), softmax(input.size());
    for (int64_t i = 0; i < n; ++i) {
      const Stats& g = groups[keyOf(i, shape, reduced)];
      // The variance is E[x^2] - mean^2, divided by n. The reference adds 1e-5, so the check holds
      // only if LayerNorm built from axes alone uses that eps.
      const double mean = g.sum / g.n, var = g.sq / g.n - mean * mean;
      layer[i] = (input[i] - mean) / std::sqrt(var + 1e-5);
      // The cube root of the summed |x|^3 is the 3-norm. The divisor is floored at 1e-12.
      normalized[i] = input[i] / std::max(std::cbrt(g.abs_p), 1e-12);
      const Stats& sg = soft_groups[keyOf(i, shape, soft)];
      softmax[i] = std::exp(input[i] - sg.top) / sg.exp_sum;
    }
    const std::string what = "round " + std::to_string(round);
    // Layer norm gets ten times this tolerance because dividing by the standard deviation enlarges
    // rounding error.
    const double tolerance = round % 2 == 0 ? 1e-9 : 2e-5;
    expectNear(runKernel(zemi::LayerNorm(x, axes), {input})[0].values, layer, tolerance * 10, what + " layer norm");
    expectNear(runKernel(zemi::Normalize(x, axes, 3.0f), {input})[0].values, normalized, tolerance, what + " normalize");
    expectNear(runKernel(zemi::Softmax(x, soft_axis), {input})[0].values, softmax, tolerance, what + " softmax");
  }
}

// Every row is checked by expectLibraryAgrees against the loops, with random input sized by the
// op's first input.
TEST(KernelNormLibrary, AgreesWithTheLoopsAtEveryThreadCount) {
  std::mt19937 rng(4);
  // Every call draws from the shared generator, so the order of the calls fixes all the parameter
  // and input values.
  auto random = [&](int64_t n) {
    Vec v(static_cast<size_t>(n));
    for (double& e : v) e = std::uniform_real_distribution<double>(-3, 3)(rng);
    return v;
  };
  const ScalarType f = FloatType::FP32();
  const Value x3 = valueOf(f, {4, 10, 7});
  const zemi::TensorType nhwc(f, zemi::Array<int64_t>({2, 3, 3, 4}), zemi::Layout::NHWC());
  const Value x_nhwc("", nhwc, zemi::make_host_mem());
  const struct {
    const char* what;
    zemi::Operation op;
  } rows[] = {
      {"softmax, first axis", zemi::Softmax(x3, 0)},
      {"softmax, middle axis", zemi::Softmax(x3, 1)},
      {"log softmax, last axis", zemi::LogSoftmax(x3, -1)},
      {"layer norm, last axis", zemi::LayerNorm(x3, {-1})},
      {"layer norm, two axes, gamma and beta",
       zemi::LayerNorm(x3, {1, 2}, 1e-3f, paramsOf({10, 7}, random(70)), paramsOf({10, 7}, random(70)))},
      {"layer norm, gamma only", zemi::LayerNorm(x3, {2}, 1e-5f, paramsOf({7}, random(7)))},
      {"instance norm 1-D", zemi::InstanceNorm1d(x3, 1e-5f, paramsOf({10}, random(10)), paramsOf({10}, random(10)))},
      {"instance norm 2-D, unbatched", zemi::InstanceNorm2d(x3)},
      {"instance norm 3-D", zemi::InstanceNorm3d(valueOf(f, {2, 3, 4, 5, 6}), 1e-5f, paramsOf({3}, random(3)))},
      {"batch norm 1-D, [N, C]", zemi::BatchNorm1d(valueOf(f, {5, 6}), paramsOf({6}, random(6)), paramsOf({6}, random(6)))},
      {"batch norm 2-D", zemi::BatchNorm2d(valueOf(f, {2, 3, 5, 7}), paramsOf({3}, random(3)), paramsOf({3}, random(3)))},
      {"batch norm 3-D", zemi::BatchNorm3d(valueOf(f, {1, 2, 3, 4, 5}), paramsOf({2}, random(2)), paramsOf({2}, random(2)))},
      {"batch norm, NHWC", zemi::BatchNorm2d(x_nhwc, paramsOf({4}, random(4)), paramsOf({4}, random(4)))},
  };
  for (const auto& row : rows) {
    expectLibraryAgrees(row.op, {random(MakeSetup(row.op).inputs[0]->numElements())}, row.what);
  }
  // Layer norm rows of lengths around the vector widths and the blocks the
  // statistics are summed in, and rows whose mean dwarfs their spread (a
  // variance taken as E[x^2] - mean^2 in float would cancel to nothing).
  const struct {
    // Each entry gives the number of rows, the row length, an offset added to every input, and
    // whether gamma and beta are passed.
    int64_t rows, inner;
    double offset;
    bool affine;
  } layer_rows[] = {{3, 1, 0, true},   {2, 3, 0, false},  {5, 17, 0, true},   {4, 255, 0, false},
                    {3, 256, 0, true}, {2, 257, 0, true}, {3, 1000, 0, false}, {6, 77, 1000, true},
                    {2, 600, -3000, false}};
  for (const auto& r : layer_rows) {
    const Value x = valueOf(f, {r.rows, r.inner});
    const zemi::Operation op = r.affine ? zemi::LayerNorm(x, {-1}, 1e-5f, paramsOf({r.inner}, random(r.inner)),
                                                         paramsOf({r.inner}, random(r.inner)))
                                        : zemi::LayerNorm(x, {-1}, 1e-5f);
    Vec input = random(r.rows * r.inner);
    // An offset of 1000 on values within ±3 gives the large-mean rows that test cancellation.
    for (double& v : input) v += r.offset;
    expectLibraryAgrees(op, {input}, "layer norm of " + std::to_string(r.rows) + " x " + std::to_string(r.inner) +
                                         " about " + std::to_string(r.offset));
  }
  // Softmax rows of lengths around the vector widths, of inputs spread wide
  // enough that most exponentials underflow, along the last axis of a rank-1
  // to rank-3 tensor.
  const struct {
    std::vector<int64_t> shape;
    double spread;
  } softmax_rows[] = {{{1}, 3}, {{5}, 3}, {{3, 16}, 10}, {{2, 3, 17}, 10}, {{2, 1000}, 30}, {{3, 1023}, 300}};
  for (const auto& r : softmax_rows) {
    const Value x = valueOf(f, r.shape);
    Vec input = random(MakeSetup(zemi::Softmax(x, -1)).inputs[0]->numElements());
    // Scaling by spread / 3 stretches the draws from ±3 to ±spread.
    for (double& v : input) v *= r.spread / 3;
    const std::string what = "of " + std::to_string(input.size()) + " spread " + std::to_string(r.spread);
    expectLibraryAgrees(zemi::Softmax(x, -1), {input}, "softmax " + what);
    // Log softmax is given the last axis as rank - 1, while softmax uses -1, so both forms of the
    // axis are exercised.
    expectLibraryAgrees(zemi::LogSoftmax(x, static_cast<int64_t>(r.shape.size()) - 1), {input}, "log softmax " + what);
  }
  // Axes the library does not normalise over, and FP64, stay on the loops.
  EXPECT_FALSE(MakeKernel(zemi::LayerNorm(x3, {0}))->usesLibrary());
  EXPECT_FALSE(MakeKernel(zemi::InstanceNorm2d(x_nhwc))->usesLibrary());
  EXPECT_FALSE(MakeKernel(zemi::Softmax(valueOf(FloatType::FP64(), {3, 4}), 1))->usesLibrary());
}

TEST(KernelNormFast, SoftmaxWithinFloatRoundingOfTheLoops) {
  // Per element, not against the largest output: each exponential counts.
  std::mt19937 rng(8);
  const ScalarType f = FloatType::FP32();
  // The lengths fall on either side of the vector widths.
  for (int64_t n : {1, 7, 16, 33, 1000, 4099}) {
    Vec input(static_cast<size_t>(2 * n));
    // With inputs in ±40, the exponentials in a row can differ by up to e^80, so many fall into
    // the subnormal range.
    for (double& v : input) v = std::uniform_real_distribution<double>(-40, 40)(rng);
    const Value x = valueOf(f, {2, n});
    for (bool log : {false, true}) {
      const zemi::Operation op = log ? zemi::Operation(zemi::LogSoftmax(x, 1)) : zemi::Operation(zemi::Softmax(x, 1));
      // The reference comes from the loops. The library is then switched on and stays on after the
      // test.
      SetLibraryKernels(false);
      const Vec reference = runKernel(op, {input})[0].values;
      SetLibraryKernels(true);
      // Confirms the library path was actually chosen, so the check is not the loops compared with
      // themselves.
      ASSERT_TRUE(MakeKernel(op)->usesLibrary());
      const Vec got = runKernel(op, {input})[0].values;
      for (size_t i = 0; i < got.size(); ++i) {
        const double ref = reference[i];
        // Below e^-87.3 a float exponential is no longer normal.
        const double tolerance = log ? 1e-5 * std::max(1.0, std::fabs(ref)) : ref > 1e-30 ? 1e-5 * ref : 1e-30;
        ASSERT_NEAR(got[i], ref, tolerance) << (log ? "log softmax" : "softmax") << " of " << n << ", element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace ambra
}  // namespace orvane
