// Host kernels: arithmetic with coefficients, divisions, reductions and
// matrix products, against hand-computed tables and a naive Einstein sum.
#include <cmath>
#include <limits>
#include <random>

#include "kernel_testing.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/reduction.h"

namespace orvane {
namespace ambra {
namespace {

using testing_support::f32;
using testing_support::runKernel;
using testing_support::valueOf;
using zemi::Array;
using zemi::FloatType;
using zemi::IntegerType;
using zemi::ScalarImm;
using V = std::vector<double>;

// The operand of shape [2] broadcasts over the last axis of [1, 2, 2], so av = 1, 2, 3, 4 pairs
// with 10, 20, 10, 20. With coefficients 2 and -1 the result is 2a - b, e.g. 2*1 - 10 = -8.
TEST(KernelArithmetic, AddScalesOperandsWholeOrPerChannel) {
  const zemi::Value a = f32({1, 2, 2}), b = f32({2});
  const V av = {1, 2, 3, 4}, bv = {10, 20};
  EXPECT_EQ(runKernel(zemi::Add(a, b), {av, bv})[0].values, (V{11, 22, 13, 24}));
  EXPECT_EQ(runKernel(zemi::Add(a, b, ScalarImm(2.0f), ScalarImm(-1.0f)), {av, bv})[0].values,
            (V{-8, -16, -4, -12}));
  // two coefficients: one per channel (axis 1)
  const zemi::Add per_channel(a, b, Array<ScalarImm>({ScalarImm(1.0f), ScalarImm(0.0f)}),
                              Array<ScalarImm>({ScalarImm(1.0f)}));
  // Axis 1 of [1, 2, 2] holds two channels. The first, {1, 2}, keeps coefficient 1 and gives 11,
  // 22. The second, {3, 4}, is scaled by 0 and leaves only b's 10, 20.
  EXPECT_EQ(runKernel(per_channel, {av, bv})[0].values, (V{11, 22, 10, 20}));
}

// Signed 8-bit results wrap modulo 256: 127 + 1 gives -128 and 64 * 2 = 128 gives -128. Mode NONE
// truncates toward zero, so -7 / 2 gives -3. FLOOR rounds down, so the same -3.5 becomes -4. The
// two modes therefore part exactly where the operands' signs differ.
TEST(KernelArithmetic, IntegersWrapAndDivideByMode) {
  const zemi::Value a = valueOf(IntegerType::SInt8(), {4}), b = valueOf(IntegerType::SInt8(), {4});
  EXPECT_EQ(runKernel(zemi::Add(a, b), {{127, -128, 5, 1}, {1, -1, -7, 1}})[0].values,
            (V{-128, 127, -2, 2}));
  EXPECT_EQ(runKernel(zemi::Multiply(a, b), {{64, 3, -3, 0}, {2, 3, 3, 9}})[0].values,
            (V{-128, 9, -9, 0}));
  const zemi::Div div(a, b, zemi::DivNode::Mode::NONE);
  EXPECT_EQ(runKernel(div, {{7, -7, 7, -7}, {2, 2, -2, -2}})[0].values, (V{3, -3, -3, 3}));
  const zemi::Div floor_div(a, b, zemi::DivNode::Mode::FLOOR);
  EXPECT_EQ(runKernel(floor_div, {{7, -7, 7, -7}, {2, 2, -2, -2}})[0].values, (V{3, -4, -4, 3}));
  // A zero divisor in any integer element makes the whole run fail with an error mentioning
  // division by zero, instead of producing some value.
  zemi::testing_support::expectError([&] { runKernel(div, {{1, 1, 1, 1}, {1, 0, 1, 1}}); },
                                     "division by zero");
}

// TRUNC and FLOOR agree on positive quotients and part on negative ones: -7 / 2 gives -3 truncated
// and -4 floored, and -1 / 2 gives -0 and -1. The -0 in the expected row compares equal to +0, so
// its sign is not checked here.
TEST(KernelArithmetic, DivideScalarRoundingModes) {
  const zemi::Value x = f32({4});
  const V xv = {7, -7, 1, -1};
  EXPECT_EQ(runKernel(zemi::DivideScalar(x, 2.0f, zemi::DivideScalarNode::RoundingMode::NONE), {xv})[0].values,
            (V{3.5, -3.5, 0.5, -0.5}));
  EXPECT_EQ(runKernel(zemi::DivideScalar(x, 2.0f, zemi::DivideScalarNode::RoundingMode::TRUNC), {xv})[0].values,
            (V{3, -3, 0, -0}));
  EXPECT_EQ(runKernel(zemi::DivideScalar(x, 2.0f, zemi::DivideScalarNode::RoundingMode::FLOOR), {xv})[0].values,
            (V{3, -4, 0, -1}));
}

// Python's // on the same values, the float32 ones widened to double:
// floor of the exact quotient, not of the rounded one (-8.4f / -0.7f rounds to
// 12.0f, the exact quotient is 11.99999966).
TEST(KernelArithmetic, FloorDivisionFloorsTheExactQuotient) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each row holds a dividend, a divisor and the expected floor quotient twice: once with both
  // operands rounded to float32 and once kept as double. The columns differ where that rounding
  // moves the exact quotient across an integer, e.g. 0.3 / 0.1 floors to 3 in float32 but to 2 in
  // double.
  const struct {
    double a, b, fp32, fp64;
  } rows[] = {
      {-8.4, -0.7, 11, 12}, {8.4, 0.7, 11, 12}, {-8.4, 0.7, -12, -13}, {1.0, 0.1, 9, 9}, {0.3, 0.1, 3, 2},
      {-0.3, 0.1, -4, -3},  {7, -2, -4, -4},    {-7, 2, -4, -4},       {2, 3, 0, 0},     {-1, inf, -1, -1},
  };
  V a, b, want32, want64;
  for (const auto& row : rows) {
    a.push_back(row.a);
    b.push_back(row.b);
    want32.push_back(row.fp32);
    want64.push_back(row.fp64);
  }
  const int64_t n = static_cast<int64_t>(a.size());
  // With library kernels on and with them off, both passes must give the same exact table, for the
  // two-tensor Div in each width and for DivideScalar.
  for (bool library : {true, false}) {
    SetLibraryKernels(library);
    const zemi::Value x32 = f32({n}), x64 = valueOf(FloatType::FP64(), {n});
    EXPECT_EQ(runKernel(zemi::Div(x32, x32, zemi::DivNode::Mode::FLOOR), {a, b})[0].values, want32);
    EXPECT_EQ(runKernel(zemi::Div(x64, x64, zemi::DivNode::Mode::FLOOR), {a, b})[0].values, want64);
    for (size_t i = 0; i < a.size(); ++i) {
      // One op per row, because DivideScalar takes its divisor as a float constant; the float32
      // column is therefore the expected value.
      const zemi::DivideScalar op(f32({1}), static_cast<float>(b[i]), zemi::DivideScalarNode::RoundingMode::FLOOR);
      EXPECT_EQ(runKernel(op, {{a[i]}})[0].values, V{want32[i]}) << a[i] << " // " << b[i];
    }
    // A zero quotient keeps the sign of the true quotient.
    const V zeros = runKernel(zemi::Div(f32({2}), f32({2}), zemi::DivNode::Mode::FLOOR), {{-0.0, 0.0}, {5, -5}})[0].values;
    // -0 / 5 and 0 / -5 both have a negative true quotient, so both floored zeros must carry the
    // sign bit. EXPECT_EQ alone could not see this, since -0 equals +0.
    EXPECT_TRUE(std::signbit(zeros[0]) && std::signbit(zeros[1]));
  }
  // Library kernels are left on for the tests that follow, whichever pass ran last.
  SetLibraryKernels(true);
}

// Floor and truncation agree on exact quotients such as -6 / 3 = -2 and on positive ones. They
// differ on inexact negatives: -7 / 3 floors to -3 but truncates to -2, and -1 / 5 floors to -1
// but truncates to 0.
TEST(KernelArithmetic, IntegerFloorDivisionOfExactQuotients) {
  const zemi::Value a = valueOf(IntegerType::SInt32(), {8}), b = valueOf(IntegerType::SInt32(), {8});
  const V av = {-6, 6, -6, 0, -7, 7, -1, 9}, bv = {3, -3, -3, -5, 3, -3, 5, 3};
  EXPECT_EQ(runKernel(zemi::Div(a, b, zemi::DivNode::Mode::FLOOR), {av, bv})[0].values, (V{-2, -2, 2, 0, -3, -3, -1, 3}));
  EXPECT_EQ(runKernel(zemi::Div(a, b, zemi::DivNode::Mode::TRUNC), {av, bv})[0].values, (V{-2, -2, 2, 0, -2, -2, 0, 3}));
  const zemi::Value x = valueOf(IntegerType::SInt32(), {4});
  // An integer tensor divided by the float scalar 3 still floors per element: -7 / 3 gives -3 and
  // -1 / 3 gives -1.
  EXPECT_EQ(runKernel(zemi::DivideScalar(x, 3.0f, zemi::DivideScalarNode::RoundingMode::FLOOR), {{-6, -7, 6, -1}})[0].values,
            (V{-2, -3, 2, -1}));
}

// x is [[1, 5, 3], [4, 2, 6]]. Summing axis 1 gives 9 and 12, and the mean over axis 0 with
// keepdim gives 2.5, 3.5, 4.5. Max over axis -1 gives the row maxima 5 and 6, and Min with no axis
// gives the single minimum 1.
TEST(KernelReduction, AxesKeepdimAndArgs) {
  const zemi::Value x = f32({2, 3});
  const V xv = {1, 5, 3, 4, 2, 6};
  EXPECT_EQ(runKernel(zemi::Sum(x, Array<int64_t>({1}), false), {xv})[0].values, (V{9, 12}));
  EXPECT_EQ(runKernel(zemi::Sum(x), {xv})[0].values, (V{21}));
  EXPECT_EQ(runKernel(zemi::Mean(x, Array<int64_t>({0}), true), {xv})[0].values, (V{2.5, 3.5, 4.5}));
  EXPECT_EQ(runKernel(zemi::Max(x, zemi::IntImm(-1, zemi::make_host_mem()), false), {xv})[0].values,
            (V{5, 6}));
  EXPECT_EQ(runKernel(zemi::Min(x, zemi::Optional<zemi::IntImm>(), false), {xv})[0].values, (V{1}));
  // Argmax over axis 0 compares the two rows column by column: 4 beats 1, 5 beats 2 and 6 beats 3,
  // giving row indices 1, 0, 1.
  EXPECT_EQ(runKernel(zemi::Argmax(x, zemi::IntImm(0, zemi::make_host_mem()), false), {xv})[0].values,
            (V{1, 0, 1}));
  // the first of equal extremes; over every axis the flat index
  EXPECT_EQ(runKernel(zemi::Argmin(x, zemi::Optional<zemi::IntImm>(), false), {{3, 1, 1, 4, 1, 9}})[0].values,
            (V{1}));
}

// x is [[1, 2, 3], [4, 5, 6]] and k sums chosen columns, so out[0][0] = 1 + 3 = 4 and out[0][1] =
// 2 + 3 = 5. The bias of shape [2] adds 100 to column 0 and 200 to column 1. Two vectors give
// their dot product, 4 + 10 + 18 = 32.
TEST(KernelMatmul, BatchesVectorsAndBias) {
  const V x = {1, 2, 3, 4, 5, 6};  // [2, 3]
  const V k = {1, 0, 0, 1, 1, 1};  // [3, 2]
  EXPECT_EQ(runKernel(zemi::Matmul(f32({2, 3}), f32({3, 2}), zemi::Optional<zemi::Value>()), {x, k})[0].values,
            (V{4, 5, 10, 11}));
  EXPECT_EQ(runKernel(zemi::Matmul(f32({2, 3}), f32({3, 2}), f32({2})), {x, k, {100, 200}})[0].values,
            (V{104, 205, 110, 211}));
  EXPECT_EQ(runKernel(zemi::Matmul(f32({3}), f32({3}), zemi::Optional<zemi::Value>()), {{1, 2, 3}, {4, 5, 6}})[0].values,
            (V{32}));
  // batch [2] broadcast against an unbatched right-hand side
  const auto out = runKernel(zemi::Matmul(f32({2, 1, 3}), f32({3, 2}), zemi::Optional<zemi::Value>()), {x, k})[0];
  // The [2, 1, 3] batch holds the same six numbers as x, so each batch reproduces one row of the
  // unbatched product, only shaped [2, 1, 2].
  EXPECT_EQ(out.shape, (std::vector<int64_t>{2, 1, 2}));
  EXPECT_EQ(out.values, (V{4, 5, 10, 11}));
}

TEST(KernelMatmulLibrary, AgreesWithTheLoopsAtEveryThreadCount) {
  const zemi::Optional<zemi::Value> none;
  const struct {
    const char* what;
    zemi::Matmul op;
  } rows[] = {
      {"plain", zemi::Matmul(f32({5, 7}), f32({7, 3}), none)},
      {"bias per column", zemi::Matmul(f32({1, 64}), f32({64, 10}), f32({10}))},
      {"batches broadcast on both sides, full bias", zemi::Matmul(f32({2, 1, 4, 6}), f32({3, 6, 5}), f32({2, 3, 4, 5}))},
      {"vector times matrix", zemi::Matmul(f32({6}), f32({2, 6, 3}), f32({3}))},
      {"matrix times vector", zemi::Matmul(f32({2, 4, 6}), f32({6}), f32({2, 4}))},
  };
  // A fixed seed keeps the random inputs, uniform in [-1, 1), the same on every run. MakeSetup
  // supplies each input's tensor type, so every vector gets one value per element.
  std::mt19937 rng(3);
  for (const auto& row : rows) {
    std::vector<V> inputs;
    for (const zemi::TensorType& t : MakeSetup(row.op).inputs) {
      V v(static_cast<size_t>(t->numElements()));
      for (double& e : v) e = std::uniform_real_distribution<double>(-1, 1)(rng);
      inputs.push_back(v);
    }
    testing_support::expectLibraryAgrees(row.op, inputs, row.what);
  }
}

// The naive sum of an equation over explicit index loops, for two inputs.
TEST(KernelEinsum, AgainstNaiveSums) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> digit(-3, 3);
  auto random = [&](size_t n) {
    V v(n);
    for (double& d : v) d = digit(rng);
    return v;
  };
  // Integer entries in [-3, 3] keep every product and sum exact in float32, which is why results
  // are compared with EXPECT_EQ and no tolerance.
  const V a = random(2 * 3), b = random(3 * 4), sq = random(3 * 3);
  // matrix product
  auto mm = runKernel(zemi::Einsum({f32({2, 3}), f32({3, 4})}, "ij,jk->ik"), {a, b})[0].values;
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 4; ++k) {
      double s = 0;
      for (int j = 0; j < 3; ++j) s += a[i * 3 + j] * b[j * 4 + k];
      EXPECT_EQ(mm[i * 4 + k], s);
    }
  }
  // trace (repeated letter: the diagonal), transpose, implicit output
  double trace = sq[0] + sq[4] + sq[8];
  // With no output after an arrow, the repeated letter i sums the diagonal: elements 0, 4 and 8 of
  // the row-major 3 by 3 matrix.
  EXPECT_EQ(runKernel(zemi::Einsum({f32({3, 3})}, "ii"), {sq})[0].values, (V{trace}));
  auto tr = runKernel(zemi::Einsum({f32({2, 3})}, "ij->ji"), {a})[0].values;
  EXPECT_EQ(tr, (V{a[0], a[3], a[1], a[4], a[2], a[5]}));
  // batched with an ellipsis
  const V c = random(2 * 2 * 3), d = random(2 * 3);
  // The ellipses align from the right, so d's [2] matches c's second axis and broadcasts over its
  // first. Output [p][q] thus pairs c[p][q] with d[q], exactly as the loop below reads them.
  auto bd = runKernel(zemi::Einsum({f32({2, 2, 3}), f32({2, 3})}, "...j,...j->..."), {c, d})[0];
  EXPECT_EQ(bd.shape, (std::vector<int64_t>{2, 2}));
  for (int p = 0; p < 2; ++p) {
    for (int q = 0; q < 2; ++q) {
      double s = 0;
      for (int j = 0; j < 3; ++j) s += c[(p * 2 + q) * 3 + j] * d[q * 3 + j];
      EXPECT_EQ(bd.values[p * 2 + q], s);
    }
  }
}

}  // namespace
}  // namespace ambra
}  // namespace orvane
