// Host kernels of the shape operators, against hand-computed tables.
#include "kernel_testing.h"
#include "orvane-zemi/ops/shape.h"
#include "orvane-zemi/ops/shape_align.h"

namespace orvane {
namespace ambra {
namespace {

using testing_support::f32;
using testing_support::runKernel;
using testing_support::valueOf;
using zemi::Array;
using zemi::FloatType;
using zemi::IntegerType;
using V = std::vector<double>;

// Fills 0..n-1 as doubles. As an input tensor, each element then holds its own row-major flat
// index, so an output shows which source positions each result came from.
V iota(int n) {
  V v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(KernelShape, CutsAndViews) {
  const zemi::Value x = f32({2, 3});  // [[0 1 2] [3 4 5]]
  // Transposing [2, 3] by {1, 0} gives [3, 2] with out[i][j] = x[j][i]: each column of x becomes a
  // row, 0 3, then 1 4, then 2 5.
  EXPECT_EQ(runKernel(zemi::Transpose(x, Array<int64_t>({1, 0})), {iota(6)})[0].values, (V{0, 3, 1, 4, 2, 5}));
  // reversed rows, every second column from the back
  EXPECT_EQ(runKernel(zemi::Slice(x, Array<int64_t>({-1, -1}), Array<int64_t>({-10, -10}),
                                  Array<int64_t>({-1, -2})),
                      {iota(6)})[0].values,
            (V{5, 3, 2, 0}));
  // {1, 2} are the part widths along axis 1: column 0 alone, then columns 1 and 2. Each part keeps
  // row-major order.
  const auto parts = runKernel(zemi::Split(x, Array<int64_t>({1, 2}), 1), {iota(6)});
  EXPECT_EQ(parts[0].values, (V{0, 3}));
  EXPECT_EQ(parts[1].values, (V{1, 2, 4, 5}));
  // Axis -1 is the last axis, of length 3, so unstacking yields three [2] tensors, one per column;
  // the third column holds 2 and 5.
  const auto rows = runKernel(zemi::Unstack(x, -1), {iota(6)});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].values, (V{2, 5}));
  // The -1 extent is inferred as 6 / 3 = 2. A reshape keeps row-major order, so the data comes
  // back unchanged.
  EXPECT_EQ(runKernel(zemi::Reshape(x, Array<int64_t>({3, -1}), zemi::Layout()), {iota(6)})[0].values, iota(6));
}

TEST(KernelShape, JoinsAndReorders) {
  const zemi::Value a = f32({2, 2}), b = f32({2, 2});
  // Stacking on axis 1 makes [2, 2, 2] with out[i][k] = row i of input k, so rows alternate
  // between a and b.
  EXPECT_EQ(runKernel(zemi::Stack(Array<zemi::Value>({a, b}), 1), {{0, 1, 2, 3}, {4, 5, 6, 7}})[0].values,
            (V{0, 1, 4, 5, 2, 3, 6, 7}));
  EXPECT_EQ(runKernel(zemi::Stack(Array<zemi::Value>({a, b}), -1), {{0, 1, 2, 3}, {4, 5, 6, 7}})[0].values,
            (V{0, 4, 1, 5, 2, 6, 3, 7}));
  const zemi::Value rgb = f32({1, 3, 2});
  // Reordering axis 1 of [1, 3, 2] by {2, 1, 0} puts the third pair (4, 5) first and the first
  // pair (0, 1) last.
  EXPECT_EQ(runKernel(zemi::SwapOrder(rgb, Array<int64_t>({2, 1, 0}), 1), {iota(6)})[0].values,
            (V{4, 5, 2, 3, 0, 1}));
  const zemi::Value x = f32({2, 3});
  // With no axes given, the tensor rolls as one flat sequence: a shift of 1 moves the last element
  // to the front.
  EXPECT_EQ(runKernel(zemi::Roll(x, Array<int64_t>({1}), zemi::Optional<Array<int64_t>>()), {iota(6)})[0].values,
            (V{5, 0, 1, 2, 3, 4}));
  // Each shift pairs with the axis at the same position. Axis 1 by -1 turns the rows into [1 2 0]
  // and [4 5 3], then axis 0 by 1 swaps the two rows.
  EXPECT_EQ(runKernel(zemi::Roll(x, Array<int64_t>({-1, 1}), Array<int64_t>({1, 0})), {iota(6)})[0].values,
            (V{4, 5, 3, 1, 2, 0}));
}

TEST(KernelShape, ShapeKernelsServeEveryElementType) {
  const zemi::Value x = valueOf(IntegerType::SInt64(), {2, 2});
  // 2^40 does not fit in 32 bits, so it survives only if 64-bit elements move whole.
  EXPECT_EQ(runKernel(zemi::Transpose(x, Array<int64_t>({1, 0})), {{1LL << 40, 2, 3, -4}})[0].values,
            (V{1LL << 40, 3, 2, -4}));
  const zemi::Value flags = valueOf(zemi::BoolType::Create(), {3});
  EXPECT_EQ(runKernel(zemi::Roll(flags, Array<int64_t>({1}), zemi::Optional<Array<int64_t>>()), {{1, 0, 0}})[0].values,
            (V{0, 1, 0}));
}

TEST(KernelShape, CopyInChunksOverThreads) {
  // Lengths in bytes around the chunk the threads split at, in 1-byte and
  // 8-byte elements.
  for (const auto& [type, n] : std::vector<std::pair<zemi::ScalarType, int64_t>>{
           {IntegerType::UInt8(), 1}, {IntegerType::UInt8(), 65537}, {IntegerType::SInt64(), 70001}}) {
    V x(static_cast<size_t>(n));
    // Values depend on position, so a chunk copied to the wrong place changes the output. Values
    // below 251 also fit the 8-bit type.
    for (int64_t i = 0; i < n; ++i) x[static_cast<size_t>(i)] = static_cast<double>((i * 7) % 251);
    for (int32_t threads : {1, 3, 4}) {
      SetThreadCount(threads);
      EXPECT_EQ(runKernel(zemi::Copy(valueOf(type, {n})), {x})[0].values, x) << n << " elements, " << threads;
    }
  }
  // The loop leaves 4 threads in force already; setting it here gives later tests a known count
  // regardless of the list.
  SetThreadCount(4);
}

TEST(KernelShape, Resampling) {
  const zemi::Value x = f32({1, 1, 1, 2});  // [0, 10]
  // nearest doubles, bilinear without aligned corners, with aligned corners
  EXPECT_EQ(runKernel(zemi::Upsample(x, 1, 4), {{0, 10}})[0].values, (V{0, 0, 10, 10}));
  // These values match output column o reading source (o + 0.5) * 2 / 4 - 0.5, clamped to [0, 1].
  // For o = 1 that is 0.25, giving 0.25 * 10 = 2.5; o = 0 and o = 3 clamp to the ends.
  EXPECT_EQ(runKernel(zemi::Upsample(x, 1, 4, zemi::UpsampleNode::Interpolation::BILINEAR, false), {{0, 10}})[0].values,
            (V{0, 2.5, 7.5, 10}));
  // With aligned corners the end samples coincide: o reads source o * (2 - 1) / (3 - 1), so the
  // middle output at 0.5 gets 5.
  const auto aligned =
      runKernel(zemi::Upsample(x, 1, 3, zemi::UpsampleNode::Interpolation::BILINEAR, true), {{0, 10}})[0].values;
  EXPECT_EQ(aligned, (V{0, 5, 10}));
  // Resize: (height, width), linear by default; at the same size nothing changes
  const zemi::Value img = f32({1, 1, 2, 2});
  EXPECT_EQ(runKernel(zemi::Resize(img, Array<int64_t>({2, 2})), {{1, 2, 3, 4}})[0].values, (V{1, 2, 3, 4}));
  // Shrinking to 1 x 1 samples the centre of the 2 x 2 image: (1 + 2 + 3 + 4) / 4 = 2.5.
  EXPECT_EQ(runKernel(zemi::Resize(img, Array<int64_t>({1, 1})), {{1, 2, 3, 4}})[0].values, (V{2.5}));
  // bicubic keeps a constant image constant
  const auto cubic = runKernel(zemi::Upsample(img, 3, 5, zemi::UpsampleNode::Interpolation::BICUBIC, false),
                               {{7, 7, 7, 7}})[0].values;
  // Cubic weights sum to one only up to rounding, hence a tolerance rather than exact equality.
  for (double v : cubic) EXPECT_NEAR(v, 7.0, 1e-12);
}

}  // namespace
}  // namespace ambra
}  // namespace orvane
