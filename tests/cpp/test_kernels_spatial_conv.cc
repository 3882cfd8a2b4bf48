// Host kernels: convolutions and transposed convolutions, by hand-computed
// tables and against a direct formula (padding materialised first; transposed
// convolutions scattered) over random shapes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "kernel_testing.h"
#include "kernels/depthwise.h"
#include "kernels/isa.h"
#include "kernels/truncation.h"
#include "orvane-zemi/ops/conv.h"

namespace orvane {
namespace ambra {
namespace {

using testing_support::expectLibraryAgrees;
using testing_support::runKernel;
using testing_support::valueOf;
using zemi::FloatType;
using zemi::IntegerType;
using zemi::PaddingMode;
using zemi::ScalarType;
using zemi::Value;
using Vec = std::vector<double>;
// An empty bias. Operations built with it take only input and weights, so their input lists hold
// two vectors.
const zemi::Optional<Value> kNoBias;

TEST(KernelConv, HandTables) {
  const ScalarType f = FloatType::FP32();
  const Vec nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // One hand-computed case. `inputs` follow the operation's input order (input, weights, then bias
  // when present), and `what` labels a failure.
  struct Row {
    const char* what;
    zemi::Operation op;
    std::vector<Vec> inputs;
    Vec expected;
  };
  const Value x9 = valueOf(f, {1, 1, 3, 3});
  const Value w22 = valueOf(f, {1, 1, 2, 2});
  const Value b1 = valueOf(f, {1});
  const Value x1d = valueOf(f, {1, 2, 5});
  const Value x3 = valueOf(f, {1, 1, 3});
  const Value w2t = valueOf(f, {1, 1, 2});
  // Conv2d takes strides width then height, pads top, bottom, left, right, then dilations width,
  // height. In the second row the right pad makes each row [a b c 0] and stride 2 leaves two
  // columns; the top-right output is 3 + 0 + 10 = 13. In the grouped 1-D row, channel 0 padded to
  // [0 1 2 3 4 5] has a window spanning 3, so (6 - 3) / 2 + 1 = 2 outputs: 0 + 2 and 2 + 4.
  const std::vector<Row> rows = {
      {"2-D, diagonal kernel", zemi::Conv2d(x9, w22, kNoBias, 1, 1, 0, 0, 0, 0, 1, 1), {nine, {1, 0, 0, 1}},
       {6, 8, 12, 14}},
      {"2-D, bias, stride 2 across, pad right", zemi::Conv2d(x9, w22, b1, 2, 1, 0, 0, 0, 1, 1, 1),
       {nine, {1, 0, 0, 1}, {10}}, {16, 13, 22, 16}},
      // Two groups, each channel its own kernel [1, 1] dilated by 2, stride 2, pads 1/0.
      {"1-D, groups, dilation, stride, uneven pads",
       zemi::Conv1d(x1d, valueOf(f, {2, 1, 2}), kNoBias, 2, 1, 0, 2, 2),
       {{1, 2, 3, 4, 5, 10, 20, 30, 40, 50}, {1, 1, 1, -1}},
       // Padded channel 0 is [0 1 2 3 4 5]: taps (0, 2), (2, 4); channel 1 subtracts its second tap.
       {2, 6, -20, -20}},
      {"1-D transposed, stride 2", zemi::ConvTranspose1d(x3, w2t, kNoBias, 2, 0, 0, 1, 0),
       {{1, 2, 3}, {1, 10}}, {1, 10, 2, 20, 3, 30}},
      {"1-D transposed, pads and output pad", zemi::ConvTranspose1d(x3, w2t, b1, 2, 1, 0, 1, 1),
       {{1, 2, 3}, {1, 10}, {100}}, {110, 102, 120, 103, 130, 100}},
      {"1-D transposed, a negative pad widens the output",
       zemi::ConvTranspose1d(x3, w2t, kNoBias, 2, -1, 0, 1, 0), {{1, 2, 3}, {1, 10}}, {0, 1, 10, 2, 20, 3, 30}},
      {"1-D transposed, dilation 2 overlaps", zemi::ConvTranspose1d(x3, w2t, kNoBias, 1, 0, 0, 2, 0),
       {{1, 2, 3}, {1, 10}}, {1, 2, 13, 20, 30}},
  };
  // For transposed rows, input i adds x[i] * w[k] at output i * stride + k * dilation - pad_begin,
  // on top of the bias. In the output-pad row the length is (3 - 1) * 2 - 1 + 1 + 1 + 1 = 6. The
  // first tap of input 0 falls at -1 and is dropped, and the last position gets only the bias 100.
  for (const Row& row : rows) {
    EXPECT_EQ(runKernel(row.op, row.inputs)[0].values, row.expected) << row.what;
  }
}

TEST(KernelConv, PaddingModesReadTheBuiltBorder) {
  // A one-tap kernel of weight 1 shows the padded input itself.
  const Value x = valueOf(FloatType::FP64(), {1, 1, 3});
  const Value w = valueOf(FloatType::FP64(), {1, 1, 1});
  const struct {
    PaddingMode mode;
    Vec expected;
  } rows[] = {{PaddingMode::ZEROS, {0, 0, 1, 2, 3, 0}},
              {PaddingMode::REFLECT, {3, 2, 1, 2, 3, 2}},
              {PaddingMode::REPLICATE, {1, 1, 1, 2, 3, 3}},
              {PaddingMode::CIRCULAR, {2, 3, 1, 2, 3, 1}}};
  for (const auto& row : rows) {
    // Pads 2 before and 1 after turn 3 values into 6, and one tap of weight 1 copies each padded
    // position. Under REFLECT, position -2 mirrors to index 2 (value 3) and position 3 to index 1
    // (value 2).
    const zemi::Conv1d op(x, w, kNoBias, 1, 2, 1, 1, 1, row.mode);
    EXPECT_EQ(runKernel(op, {{1, 2, 3}, {1}})[0].values, row.expected) << static_cast<int>(row.mode);
  }
  // A reflection as wide as the input, a circular border wider than it: refused.
  zemi::testing_support::expectError(
      [&] { MakeKernel(zemi::Conv1d(x, w, kNoBias, 1, 3, 0, 1, 1, PaddingMode::REFLECT)); },
      "reflected border of 3");
  // MakeKernel refuses both when the kernel is built, before any run. A reflected border of 3
  // would need index 3 of a length-3 input; a circular border of 4 is longer than the input.
  zemi::testing_support::expectError(
      [&] { MakeKernel(zemi::Conv1d(x, w, kNoBias, 1, 0, 4, 1, 1, PaddingMode::CIRCULAR)); },
      "circular border of 4");
  // 2-D: reflection along H and W at once (corners reflect twice).
  const Value x2 = valueOf(FloatType::FP32(), {1, 1, 2, 2});
  // Pads of 1 on top and left only give a 3 x 3 output. Row -1 mirrors row 1 and column -1 mirrors
  // column 1, so the corner reads x[1][1] = 4 and the first output row is 4 3 4.
  const zemi::Conv2d op(x2, valueOf(FloatType::FP32(), {1, 1, 1, 1}), kNoBias, 1, 1, 1, 0, 1, 0, 1, 1, 1,
                        PaddingMode::REFLECT);
  EXPECT_EQ(runKernel(op, {{1, 2, 3, 4}, {1}})[0].values, (Vec{4, 3, 4, 2, 1, 2, 4, 3, 4}));
}

TEST(KernelConv, LayoutsBatchesAndIntegers) {
  // NHWC input and HWIO weights give the numbers of NCHW / OIHW.
  const zemi::TensorType xt(FloatType::FP32(), zemi::Array<int64_t>({1, 2, 2, 2}), zemi::Layout::NHWC());
  const zemi::TensorType wt(FloatType::FP32(), zemi::Array<int64_t>({1, 1, 2, 3}), zemi::Layout::HWIO());
  const zemi::Conv2d nhwc(Value("", xt, zemi::make_host_mem()), Value("", wt, zemi::make_host_mem()),
                          kNoBias, 1, 1, 0, 0, 0, 0, 1, 1);
  // Channels (1, 10) at every pixel of [[1, 2], [3, 4]]; weights per input channel (1, -1), out (1, 2, 3).
  const Vec x = {1, 10, 2, 20, 3, 30, 4, 40};
  // A pixel p with channels (p, 10p) gives output channel o the value (o + 1) p - (o + 1) 10p =
  // -9p(o + 1). Results come pixel by pixel with their three channels together, pixel 1 giving -9,
  // -18, -27.
  EXPECT_EQ(runKernel(nhwc, {x, {1, 2, 3, -1, -2, -3}})[0].values,
            (Vec{-9, -18, -27, -18, -36, -54, -27, -54, -81, -36, -72, -108}));
  // Unbatched [C, W] and a batch of two.
  const Value w = valueOf(IntegerType::SInt32(), {1, 1, 2});
  // A rank-2 input is read as [C, W] with no batch: the two-tap sums over 1 2 3 give 3 and 5.
  EXPECT_EQ(runKernel(zemi::Conv1d(valueOf(IntegerType::SInt32(), {1, 3}), w, kNoBias, 1, 0, 0, 1),
                      {{1, 2, 3}, {1, 1}})[0].values,
            (Vec{3, 5}));
  // Each batch item convolves alone: 1 + 2 and 5 + 7.
  EXPECT_EQ(runKernel(zemi::Conv1d(valueOf(IntegerType::SInt32(), {2, 1, 2}), w, kNoBias, 1, 0, 0, 1),
                      {{1, 2, 5, 7}, {1, 1}})[0].values,
            (Vec{3, 12}));
  // Integers wrap in their own width.
  const Value i8 = valueOf(IntegerType::SInt8(), {1, 1, 2});
  // 100 + 100 = 200 does not fit in int8 and wraps to 200 - 256 = -56.
  EXPECT_EQ(runKernel(zemi::Conv1d(i8, valueOf(IntegerType::SInt8(), {1, 1, 2}), kNoBias, 1, 0, 0, 1),
                      {{100, 100}, {1, 1}})[0].values,
            (Vec{-56}));
  const Value u8 = valueOf(IntegerType::UInt8(), {1, 1, 1});
  EXPECT_EQ(runKernel(zemi::ConvTranspose1d(u8, valueOf(IntegerType::UInt8(), {1, 1, 1}), kNoBias, 1, 0,
                                            0, 1, 0),
                      {{16}, {17}})[0].values,
            (Vec{16}));  // 272 mod 256
  // Mixed element types and bool are not taken.
  EXPECT_FALSE(KernelSupportsOp(zemi::Conv1d(i8, valueOf(FloatType::FP32(), {1, 1, 2}), kNoBias, 1, 0, 0, 1)));
  const Value b = valueOf(zemi::BoolType::Create(), {1, 1, 2});
  // Bool inputs get no kernel either, even with both element types equal.
  EXPECT_FALSE(KernelSupportsOp(zemi::Conv1d(b, b, kNoBias, 1, 0, 0, 1)));
}

// ---------------------------------------------------------------------------
// Random shapes against a direct formula.

struct Case {
  // Count of spatial axes, 1 to 3. The arrays use their last `dims` entries; the leading ones stay
  // at extent 1, stride 1 and pad 0, so they change nothing.
  int dims = 2;
  // When set, weights are [c_in, c_out / groups, window...], output extents use the transposed
  // formula in out(), and `op` adds to them.
  bool transposed = false;
  bool bias = true;
  // Both channel counts must be multiples of `groups`; randomCase and depthwise() keep them so.
  int64_t batch = 1, c_in = 1, c_out = 1, groups = 1;
  PaddingMode mode = PaddingMode::ZEROS;
  // Per axis in tensor order D, H, W (the last `dims` used).
  std::array<int64_t, 3> in{1, 1, 1}, k{1, 1, 1}, s{1, 1, 1}, d{1, 1, 1}, pb{0, 0, 0}, pe{0, 0, 0},
      op{0, 0, 0};

  // Output extent of axis a. For a plain convolution, `last` is the padded length minus the
  // dilated window span, the last valid window start. Input 5, pads 1 and 0, window 2, dilation 2,
  // stride 2 give last = 3, so 3 / 2 + 1 = 2 outputs. A window wider than the padded axis gives 0.
  int64_t out(int a) const {
    if (transposed) return (in[a] - 1) * s[a] - pb[a] - pe[a] + d[a] * (k[a] - 1) + op[a] + 1;
    const int64_t last = in[a] + pb[a] + pe[a] - d[a] * (k[a] - 1) - 1;
    return last < 0 ? 0 : last / s[a] + 1;
  }
  // Drops the unused leading axes, leaving spatial extents in tensor order: W alone for 1-D, H and
  // W for 2-D.
  std::vector<int64_t> spatial(const std::array<int64_t, 3>& e) const {
    return std::vector<int64_t>(e.begin() + (3 - dims), e.end());
  }
};

// Builds the case's operation. Its inputs, in this order, are [batch, c_in, spatial...], then
// weights [c_out, c_in / groups, window...] (transposed: [c_in, c_out / groups, window...]), then
// a bias of c_out elements when `bias` is set.
zemi::Operation makeOp(const Case& c, const ScalarType& type) {
  std::vector<int64_t> xs = {c.batch, c.c_in}, ws = c.transposed
                                                       ? std::vector<int64_t>{c.c_in, c.c_out / c.groups}
                                                       : std::vector<int64_t>{c.c_out, c.c_in / c.groups};
  for (int64_t v : c.spatial(c.in)) xs.push_back(v);
  for (int64_t v : c.spatial(c.k)) ws.push_back(v);
  const Value x = valueOf(type, xs), w = valueOf(type, ws);
  const zemi::Optional<Value> b = c.bias ? zemi::Optional<Value>(valueOf(type, {c.c_out})) : kNoBias;
  const auto& s = c.s;
  const auto& d = c.d;
  const auto& pb = c.pb;
  const auto& pe = c.pe;
  const auto& op = c.op;
  // Attributes name width before height; arrays hold D, H, W.
  if (c.transposed) {
    switch (c.dims) {
      case 1: return zemi::ConvTranspose1d(x, w, b, s[2], pb[2], pe[2], d[2], op[2], c.groups);
      case 2:
        // Strides, dilations and the `op` values go width before height, but the pads go height
        // pair first, then width pair. In 3-D, depth leads each group.
        return zemi::ConvTranspose2d(x, w, b, s[2], s[1], pb[1], pe[1], pb[2], pe[2], d[2], d[1], op[2], op[1],
                                     c.groups);
      default:
        return zemi::ConvTranspose3d(x, w, b, s[0], s[2], s[1], pb[0], pe[0], pb[1], pe[1], pb[2], pe[2], d[0],
                                     d[2], d[1], op[0], op[2], op[1], c.groups);
    }
  }
  switch (c.dims) {
    // Only plain convolutions take a padding mode. Transposed cases leave `mode` at ZEROS in
    // randomCase.
    case 1: return zemi::Conv1d(x, w, b, s[2], pb[2], pe[2], d[2], c.groups, c.mode);
    case 2: return zemi::Conv2d(x, w, b, s[2], s[1], pb[1], pe[1], pb[2], pe[2], d[2], d[1], c.groups, c.mode);
    default:
      return zemi::Conv3d(x, w, b, s[0], s[2], s[1], pb[0], pe[0], pb[1], pe[1], pb[2], pe[2], d[0], d[2], d[1],
                          c.groups, c.mode);
  }
}

// Index of position p into a padded axis of extent n, as the mode builds it.
int64_t padSource(int64_t p, int64_t n, PaddingMode mode) {
  // p counts from the first real element, so the leading border is negative. Reflection mirrors
  // about the end elements without repeating them (n = 3: -1 and 3 both map to 1). The formulas
  // hold only while the border is shorter than n, which randomCase keeps; circular needs p >= -n.
  // ZEROS falls to the default and returns -1, marking a zero.
  if (p >= 0 && p < n) return p;
  switch (mode) {
    case PaddingMode::REFLECT: return p < 0 ? -p : 2 * n - 2 - p;
    case PaddingMode::REPLICATE: return std::min(std::max<int64_t>(p, 0), n - 1);
    case PaddingMode::CIRCULAR: return (p + n) % n;
    default: return -1;
  }
}

// The convolution computed directly: the input padded first, then every
// output the sum over its window; transposed ones scatter each input.
Vec directConv(const Case& c, const Vec& x, const Vec& w, const Vec& bias) {
  // Per-axis output extents from Case::out. Unused axes, with extent 1, window 1 and no pads, come
  // out as 1.
  std::array<int64_t, 3> out{};
  for (int a = 0; a < 3; ++a) out[a] = c.out(a);
  // Channels per group. The division is exact because both counts are multiples of groups.
  const int64_t cin_g = c.c_in / c.groups, cout_g = c.c_out / c.groups;
  // Element counts of one channel plane of input, output and window, used as strides between
  // planes.
  const int64_t in_n = c.in[0] * c.in[1] * c.in[2], out_n = out[0] * out[1] * out[2], k_n = c.k[0] * c.k[1] * c.k[2];
  Vec y(static_cast<size_t>(c.batch * c.c_out * out_n), 0.0);
  // Row-major flat index of (a, b, cc) in an array of extents e.
  auto at3 = [](const std::array<int64_t, 3>& e, int64_t a, int64_t b, int64_t cc) { return (a * e[1] + b) * e[2] + cc; };
  if (!c.transposed) {
    // This local `pe` holds padded extents (input plus both pads); the case's own pad-end array is
    // reached as c.pe.
    std::array<int64_t, 3> pe{};
    for (int a = 0; a < 3; ++a) pe[a] = c.in[a] + c.pb[a] + c.pe[a];
    const int64_t pn = pe[0] * pe[1] * pe[2];
    // Zero-initialised, so positions that padSource maps to -1 stay 0.
    Vec xp(static_cast<size_t>(c.batch * c.c_in * pn), 0.0);
    for (int64_t nc = 0; nc < c.batch * c.c_in; ++nc)
      for (int64_t i = 0; i < pe[0]; ++i)
        for (int64_t j = 0; j < pe[1]; ++j)
          for (int64_t l = 0; l < pe[2]; ++l) {
            const int64_t si = padSource(i - c.pb[0], c.in[0], c.mode), sj = padSource(j - c.pb[1], c.in[1], c.mode),
                          sl = padSource(l - c.pb[2], c.in[2], c.mode);
            // A position is copied only when all three axes map to a source; any -1 keeps the
            // zero.
            if (si >= 0 && sj >= 0 && sl >= 0) xp[nc * pn + at3(pe, i, j, l)] = x[nc * in_n + at3(c.in, si, sj, sl)];
          }
    for (int64_t n = 0; n < c.batch; ++n)
      for (int64_t oc = 0; oc < c.c_out; ++oc)
        for (int64_t o0 = 0; o0 < out[0]; ++o0)
          for (int64_t o1 = 0; o1 < out[1]; ++o1)
            for (int64_t o2 = 0; o2 < out[2]; ++o2) {
              double acc = c.bias ? bias[oc] : 0.0;
              for (int64_t icl = 0; icl < cin_g; ++icl) {
                // Output channel oc belongs to group oc / cout_g and reads that group's cin_g
                // input channels. With c_in 4, c_out 2 and groups 2, oc 1 reads channels 2 and 3.
                const int64_t ic = (oc / cout_g) * cin_g + icl;
                for (int64_t k0 = 0; k0 < c.k[0]; ++k0)
                  for (int64_t k1 = 0; k1 < c.k[1]; ++k1)
                    for (int64_t k2 = 0; k2 < c.k[2]; ++k2) {
                      // A window starts at o * stride in the padded input, so no pad offset is
                      // subtracted: xp already begins at the first border element.
                      const int64_t p = at3(pe, o0 * c.s[0] + k0 * c.d[0], o1 * c.s[1] + k1 * c.d[1], o2 * c.s[2] + k2 * c.d[2]);
                      // Weights are [c_out, cin_g, window], so this channel's taps start at (oc *
                      // cin_g + icl) * k_n.
                      acc += xp[(n * c.c_in + ic) * pn + p] * w[(oc * cin_g + icl) * k_n + at3(c.k, k0, k1, k2)];
                    }
              }
              y[(n * c.c_out + oc) * out_n + at3(out, o0, o1, o2)] = acc;
            }
    return y;
  }
  // Transposed: every output starts at its bias, then each input element scatters into the outputs
  // it reaches.
  for (int64_t n = 0; n < c.batch; ++n)
    for (int64_t oc = 0; oc < c.c_out; ++oc)
      for (int64_t o = 0; o < out_n; ++o) y[(n * c.c_out + oc) * out_n + o] = c.bias ? bias[oc] : 0.0;
  for (int64_t n = 0; n < c.batch; ++n)
    for (int64_t ic = 0; ic < c.c_in; ++ic)
      for (int64_t ocl = 0; ocl < cout_g; ++ocl) {
        // Input channel ic sits in group ic / cin_g and feeds that group's cout_g output channels;
        // weights are [c_in, cout_g, window].
        const int64_t oc = (ic / cin_g) * cout_g + ocl;
        for (int64_t i0 = 0; i0 < c.in[0]; ++i0)
          for (int64_t i1 = 0; i1 < c.in[1]; ++i1)
            for (int64_t i2 = 0; i2 < c.in[2]; ++i2)
              for (int64_t k0 = 0; k0 < c.k[0]; ++k0)
                for (int64_t k1 = 0; k1 < c.k[1]; ++k1)
                  for (int64_t k2 = 0; k2 < c.k[2]; ++k2) {
                    // Input i with tap k lands at i * stride + k * dilation - pad_begin. The end
                    // pad shortens the output, so contributions past it are dropped just below.
                    const int64_t o0 = i0 * c.s[0] + k0 * c.d[0] - c.pb[0], o1 = i1 * c.s[1] + k1 * c.d[1] - c.pb[1],
                                  o2 = i2 * c.s[2] + k2 * c.d[2] - c.pb[2];
                    if (o0 < 0 || o0 >= out[0] || o1 < 0 || o1 >= out[1] || o2 < 0 || o2 >= out[2]) continue;
                    y[(n * c.c_out + oc) * out_n + at3(out, o0, o1, o2)] +=
                        x[(n * c.c_in + ic) * in_n + at3(c.in, i0, i1, i2)] *
                        w[(ic * cout_g + ocl) * k_n + at3(c.k, k0, k1, k2)];
                  }
      }
  return y;
}

Case randomCase(std::mt19937& rng, bool transposed) {
  // Inclusive random integer in [lo, hi] from the shared generator.
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  Case c;
  c.transposed = transposed;
  c.dims = static_cast<int>(pick(1, 3));
  c.bias = pick(0, 1) == 1;
  c.batch = pick(1, 2);
  // Channel counts are drawn as multiples of groups, so the per-group divisions in makeOp and
  // directConv are exact.
  c.groups = pick(1, 3);
  c.c_in = c.groups * pick(1, 2);
  c.c_out = c.groups * pick(1, 2);
  // Draws one of the padding mode values 0 to 3, for plain cases only.
  if (!transposed) c.mode = static_cast<PaddingMode>(pick(0, 3));
  for (int a = 3 - c.dims; a < 3; ++a) {
    // 3-D axes draw smaller inputs (2 to 5 against 3 to 9), keeping the product of three extents
    // small.
    c.in[a] = pick(c.dims == 3 ? 2 : 3, c.dims == 3 ? 5 : 9);
    c.k[a] = pick(1, 3);
    c.s[a] = pick(1, 3);
    c.d[a] = pick(1, 2);
    // Pads stay below the input extent, the range where padSource's reflection and wrap formulas
    // hold.
    c.pb[a] = pick(0, std::min<int64_t>(2, c.in[a] - 1));
    c.pe[a] = pick(0, std::min<int64_t>(2, c.in[a] - 1));
    // The amount added to a transposed output extent stays below the larger of stride and
    // dilation.
    if (transposed) c.op[a] = pick(0, std::max(c.s[a], c.d[a]) - 1);
  }
  for (int a = 3 - c.dims; a < 3; ++a) {
    // A case with an empty output axis is discarded and redrawn from the same generator, so a
    // given seed still yields a fixed sequence.
    if (c.out(a) < 1) return randomCase(rng, transposed);
  }
  return c;
}

TEST(KernelConv, RandomShapesAgainstDirectFormula) {
  // Fixed seed, so the 60 cases are the same on every run.
  std::mt19937 rng(1234);
  const struct {
    ScalarType type;
    double tolerance;  // relative to the largest magnitude; integers exact
  } types[] = {{FloatType::FP64(), 1e-12}, {FloatType::FP32(), 1e-5}, {IntegerType::SInt32(), 0},
               {IntegerType::SInt16(), 0}};
  // Round parity picks transposed cases and round % 4 picks the type. FP64 and SInt32 therefore
  // meet only plain convolutions, and FP32 and SInt16 only transposed ones.
  for (int round = 0; round < 60; ++round) {
    const Case c = randomCase(rng, round % 2 == 1);
    const auto& t = types[round % 4];
    const zemi::Operation op = makeOp(c, t.type);
    // Input types come from the setup in the operation's order: input, weights, bias.
    const KernelSetup setup = MakeSetup(op);
    std::vector<Vec> inputs;
    for (const zemi::TensorType& type : setup.inputs) {
      Vec v(static_cast<size_t>(type->numElements()));
      // Whole numbers from -8 to 8, quartered for float types (the only ones with a nonzero
      // tolerance). Quarters are exact in binary; integer types get whole numbers.
      for (double& e : v) e = static_cast<double>(std::uniform_int_distribution<int>(-8, 8)(rng)) / (t.tolerance > 0 ? 4 : 1);
      inputs.push_back(v);
    }
    // inputs[2] is the bias only when the case has one; otherwise directConv never reads it.
    const Vec expected = directConv(c, inputs[0], inputs[1], c.bias ? inputs[2] : Vec());
    const Vec got = runKernel(op, inputs)[0].values;
    ASSERT_EQ(got.size(), expected.size()) << "round " << round;
    // The tolerance scales with the largest expected magnitude but never below 1, so near-zero
    // outputs get an absolute bound.
    double scale = 1;
    for (double e : expected) scale = std::max(scale, std::fabs(e));
    for (size_t i = 0; i < got.size(); ++i) {
      // An ASSERT failure returns from the test body, so later elements and rounds go unchecked
      // after the first mismatch.
      ASSERT_NEAR(got[i], expected[i], t.tolerance * scale)
          << "round " << round << " element " << i << " dims " << c.dims << " transposed " << c.transposed
          << " mode " << static_cast<int>(c.mode) << " groups " << c.groups;
    }
  }
}

Vec randomValues(std::mt19937& rng, int64_t n) {
  // Uniform reals in [-1, 1).
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Vec v(static_cast<size_t>(n));
  for (double& e : v) e = value(rng);
  return v;
}

std::vector<Vec> randomInputs(std::mt19937& rng, const zemi::Operation& op) {
  std::vector<Vec> inputs;
  // One random vector per operation input, sized by the element count of its type.
  for (const zemi::TensorType& type : MakeSetup(op).inputs) inputs.push_back(randomValues(rng, type->numElements()));
  return inputs;
}

TEST(KernelConvLibrary, AgreesWithTheLoopsAtEveryThreadCount) {
  std::mt19937 rng(99);
  for (int round = 0; round < 24; ++round) {
    // Same draws as the random-shape test but a different seed, with every case in FP32.
    const Case c = randomCase(rng, round % 2 == 1);
    const zemi::Operation op = makeOp(c, FloatType::FP32());
    expectLibraryAgrees(op, randomInputs(rng, op),
                        "round " + std::to_string(round) + " dims " + std::to_string(c.dims) + " mode " +
                            std::to_string(static_cast<int>(c.mode)) + " transposed " + std::to_string(c.transposed));
  }
  // Fixed shapes cover what randomCase never draws: negative pads, an NHWC input, an unbatched
  // input, and larger channel counts with depthwise and few-channel layouts.
  const ScalarType f = FloatType::FP32();
  const zemi::TensorType nhwc(f, zemi::Array<int64_t>({2, 5, 6, 4}), zemi::Layout::NHWC());
  const struct {
    const char* what;
    zemi::Operation op;
  } rows[] = {
      {"a crop: negative pads", zemi::Conv2d(valueOf(f, {1, 3, 7, 7}), valueOf(f, {4, 3, 3, 3}), kNoBias, 1, 2, -1, 1,
                                             1, -2, 1, 1)},
      {"NHWC input", zemi::Conv2d(Value("", nhwc, zemi::make_host_mem()), valueOf(f, {8, 2, 3, 3}),
                                  valueOf(f, {8}), 2, 1, 1, 1, 0, 1, 1, 2, 2)},
      {"unbatched", zemi::Conv1d(valueOf(f, {4, 9}), valueOf(f, {6, 2, 3}), valueOf(f, {6}), 2, 1, 1, 1, 2)},
      {"transposed, output pads beyond the trailing pads",
       zemi::ConvTranspose2d(valueOf(f, {1, 4, 5, 5}), valueOf(f, {4, 3, 3, 3}), kNoBias, 3, 2, 0, 0, 0, 0, 1, 1, 2,
                             1)},
      {"depthwise 3x3", zemi::Conv2d(valueOf(f, {2, 16, 9, 9}), valueOf(f, {16, 1, 3, 3}), valueOf(f, {16}), 1, 1, 1,
                                     1, 1, 1, 1, 1, 16)},
      // Inputs of few channels are read as they are, not blocked.
      {"3 input channels, 3x3 stride 2, ragged",
       zemi::Conv2d(valueOf(f, {2, 3, 17, 23}), valueOf(f, {16, 3, 3, 3}), valueOf(f, {16}), 2, 2, 1, 1, 1, 1, 1, 1)},
      {"1 input channel, 5x5 stride 1, odd pads",
       zemi::Conv2d(valueOf(f, {3, 1, 11, 19}), valueOf(f, {5, 1, 5, 5}), kNoBias, 1, 1, 2, 1, 0, 2, 1, 1)},
      {"4 input channels, 3x3 stride 1, dilated",
       zemi::Conv2d(valueOf(f, {1, 4, 13, 9}), valueOf(f, {24, 4, 3, 3}), valueOf(f, {24}), 1, 1, 2, 2, 2, 2, 2, 2)},
  };
  for (const auto& row : rows) expectLibraryAgrees(row.op, randomInputs(rng, row.op), row.what);
  // 3x3 of stride 1 with constant weights takes another algorithm.
  const Vec w = randomValues(rng, 32 * 32 * 9), b = randomValues(rng, 32);
  // The weights and bias are held by the operation through paramsOf rather than left as plain
  // input values.
  const zemi::Conv2d constant(valueOf(f, {2, 32, 12, 12}), testing_support::paramsOf({32, 32, 3, 3}, w),
                              Value(testing_support::paramsOf({32}, b)), 1, 1, 1, 1, 1, 1, 1, 1);
  // The same w and b vectors follow the 2 x 32 x 12 x 12 input in the list, so every run reads
  // identical weights.
  expectLibraryAgrees(constant, {randomValues(rng, 2 * 32 * 144), w, b}, "3x3 with constant weights");
}

TEST(KernelConvLibrary, KernelsOfEqualShapesKeepTheirOwnWeights) {
  const ScalarType f = FloatType::FP32();
  const Value x = valueOf(f, {1, 2, 4, 4});
  std::mt19937 rng(7);
  const Vec w1 = randomValues(rng, 3 * 2 * 9), w2 = randomValues(rng, 3 * 2 * 9), b1 = randomValues(rng, 3),
            b2 = randomValues(rng, 3);
  const zemi::Conv2d a(x, testing_support::paramsOf({3, 2, 3, 3}, w1), Value(testing_support::paramsOf({3}, b1)),
                       1, 1, 1, 1, 1, 1, 1, 1);
  const zemi::Conv2d b(x, testing_support::paramsOf({3, 2, 3, 3}, w2), Value(testing_support::paramsOf({3}, b2)),
                       1, 1, 1, 1, 1, 1, 1, 1);
  // Both kernels are made before either runs. If kernels of equal shapes shared prepared weights,
  // one would compute with the other's.
  std::unique_ptr<Kernel> ka = MakeKernel(a), kb = MakeKernel(b);
  // Both must be library kernels, or the test would not exercise them.
  ASSERT_TRUE(ka->usesLibrary() && kb->usesLibrary());
  // From here on, runKernel makes its reference kernels with library kernels switched off, while
  // ka and kb were made before the switch.
  SetLibraryKernels(false);
  for (int step = 0; step < 4; ++step) {
    const Vec input = randomValues(rng, 32);  // a new input every time
    // Alternating a and b means each kernel runs right after the other, with a different input
    // each step.
    const bool first = step % 2 == 0;
    const zemi::Conv2d& op = first ? a : b;
    const Vec expected = runKernel(op, {input, first ? w1 : w2, first ? b1 : b2})[0].values;
    // runMadeKernel runs the already made kernel, with the same inputs as the reference.
    const Vec got = testing_support::runMadeKernel(first ? *ka : *kb, op, {input, first ? w1 : w2, first ? b1 : b2})[0].values;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5) << "step " << step;
  }
  // Restores the switch for later tests.
  SetLibraryKernels(true);
}

// ---------------------------------------------------------------------------
// Depthwise convolutions on their own FP32 path, against the direct formula.

// The depthwise kernel of a Conv1d or Conv2d `op` made with `post_ops`; null
// when the depthwise path does not take it.
std::unique_ptr<Kernel> depthwiseKernel(const zemi::Operation& op, std::vector<PostOp> post_ops = {}) {
  KernelSetup s = MakeSetup(op);
  // The post-ops go into the setup before the depthwise kernel is asked for.
  s.post_ops = std::move(post_ops);
  // An operation without a bias input leaves an empty type here.
  const zemi::TensorType bias = s.inputs.size() > 2 ? s.inputs[2] : zemi::TensorType();
  zemi::SpatialGeometry g;
  // Conv2d nodes give their own geometry; any other operation is read as a Conv1d node.
  if (const auto* node = dynamic_cast<const zemi::Conv2dNode*>(op.get())) {
    g = zemi::NodeGeometry(*node, s.inputs[0], s.inputs[1], bias);
  } else {
    g = zemi::NodeGeometry(NodeOf<zemi::Conv1dNode>(s), s.inputs[0], s.inputs[1], bias);
  }
  // The final true asks for a zero border, as every case passed here uses.
  return MakeDepthwiseConv(s, g, true);
}

// A depthwise case: channels in, channels out and groups alike.
Case depthwise(int dims, int64_t batch, int64_t channels, std::array<int64_t, 3> in, std::array<int64_t, 3> k,
               std::array<int64_t, 3> s, std::array<int64_t, 3> d, std::array<int64_t, 3> pb,
               std::array<int64_t, 3> pe, bool bias) {
  Case c;
  c.dims = dims;
  c.batch = batch;
  // Depthwise: one channel per group, each with its own window, so in, out and groups are the same
  // number.
  c.c_in = c.c_out = c.groups = channels;
  // Callers pass all three axes. Entries before the last `dims` must stay 1 for extents, strides
  // and dilations and 0 for pads.
  c.in = in, c.k = k, c.s = s, c.d = d, c.pb = pb, c.pe = pe;
  c.bias = bias;
  return c;
}

// Runs `kernel` on x, w, bias (when the case has one) and `extra` (the
// tensors the post-ops add, of the output's shape).
Vec runDepthwise(Kernel& kernel, const zemi::Operation& op, std::vector<Vec> inputs, const std::vector<Vec>& extra) {
  const KernelSetup s = MakeSetup(op);
  std::vector<std::vector<float>> storage;
  std::vector<KTensor> in;
  // Post-op tensors follow the operation's own inputs, in post-op order.
  for (const Vec& v : extra) inputs.push_back(v);
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Values narrow to float for the F32 kernel. Moving a vector keeps its elements' address, so
    // the pointers stored in `in` stay valid as `storage` grows.
    storage.emplace_back(inputs[i].begin(), inputs[i].end());
    // Inputs beyond the operation's own take the output's shape.
    in.push_back(KTensor{storage.back().data(), Elem::F32, i < s.inputs.size() ? s.inputs[i]->shape.toVector()
                                                                              : s.outputs[0]->shape.toVector()});
  }
  // Prefilled with NaN, so an output the kernel never writes cannot fall within tolerance.
  std::vector<float> y(static_cast<size_t>(s.outputs[0]->numElements()), std::nanf(""));
  kernel.run(in, {KTensor{y.data(), Elem::F32, s.outputs[0]->shape.toVector()}});
  // Widened back to double for comparison with directConv.
  return Vec(y.begin(), y.end());
}

// Tolerance of 1e-5 times the largest expected magnitude, at least 1, as in the random-shape test.
void expectNear(const Vec& got, const Vec& expected, const std::string& what) {
  ASSERT_EQ(got.size(), expected.size()) << what;
  double scale = 1;
  for (double e : expected) scale = std::max(scale, std::fabs(e));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-5 * scale) << what << ", element " << i;
}

TEST(KernelConvDepthwise, RaggedShapesAgainstDirectFormula) {
  // Widths not a multiple of any vector width, rows narrow (one flat loop
  // per plane, or masked vectors) and wide (computed in place), strides 1
  // to 3, uneven pads, dilations, windows not square, batches.
  const struct {
    const char* what;
    Case c;
  } rows[] = {
      {"3x3, pad 1, two samples", depthwise(2, 2, 3, {1, 5, 17}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1},
                                            {0, 1, 1}, true)},
      {"3x3 stride 2, wide rows", depthwise(2, 1, 4, {1, 9, 37}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1},
                                            {0, 1, 1}, false)},
      {"3x3 stride 2, odd width", depthwise(2, 3, 2, {1, 12, 35}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 0},
                                            {0, 0, 1}, true)},
      {"5x5, pad 2, narrow", depthwise(2, 1, 5, {1, 14, 14}, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2},
                                       true)},
      {"5x5 stride 2, uneven pads", depthwise(2, 2, 2, {1, 11, 19}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1}, {0, 2, 1},
                                              {0, 1, 2}, true)},
      {"7x7, pad 3, 7 x 7", depthwise(2, 3, 2, {1, 7, 7}, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {0, 3, 3}, {0, 3, 3},
                                      false)},
      {"7x7 stride 2, wide", depthwise(2, 1, 2, {1, 20, 45}, {1, 7, 7}, {1, 2, 2}, {1, 1, 1}, {0, 3, 3}, {0, 3, 3},
                                       true)},
      {"3x3 dilation 2", depthwise(2, 1, 3, {1, 10, 21}, {1, 3, 3}, {1, 1, 1}, {1, 2, 2}, {0, 2, 2}, {0, 2, 2},
                                   true)},
      {"2x4 window, strides 1 and 3, dilations 2 and 1",
       depthwise(2, 2, 3, {1, 9, 23}, {1, 2, 4}, {1, 1, 3}, {1, 2, 1}, {0, 0, 2}, {0, 1, 0}, true)},
      {"3x3 stride 3", depthwise(2, 1, 2, {1, 13, 40}, {1, 3, 3}, {1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, true)},
      {"3x3 no pad, one output", depthwise(2, 1, 2, {1, 3, 3}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0},
                                           {0, 0, 0}, true)},
      {"pads wider than the window: outputs of padding only",
       depthwise(2, 1, 2, {1, 4, 6}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 3, 4}, {0, 3, 4}, true)},
      {"1x1", depthwise(2, 2, 3, {1, 6, 19}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, true)},
      {"1-D, 3 taps", depthwise(1, 2, 3, {1, 1, 37}, {1, 1, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 1}, {0, 0, 1}, true)},
      {"1-D, 5 taps stride 2 dilation 2",
       depthwise(1, 1, 2, {1, 1, 41}, {1, 1, 5}, {1, 1, 2}, {1, 1, 2}, {0, 0, 3}, {0, 0, 2}, false)},
      // Rows cut into vectors whose last one is partial, blocks of vectors
      // spanning rows, and a last block of 1 to 7 vectors.
      {"5x5 stride 2 on 14 x 14, rows of 7",
       depthwise(2, 2, 3, {1, 14, 14}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2}, true)},
      {"3x3, 33 x 33", depthwise(2, 1, 2, {1, 33, 33}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, true)},
      {"5x5, 6 rows of 5", depthwise(2, 1, 3, {1, 6, 5}, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {0, 2, 2}, {0, 2, 2},
                                     true)},
      {"7x7, rows of 16", depthwise(2, 2, 2, {1, 9, 16}, {1, 7, 7}, {1, 1, 1}, {1, 1, 1}, {0, 3, 3}, {0, 3, 3},
                                    false)},
      {"3x3 stride 2, input rows of 33", depthwise(2, 1, 3, {1, 7, 33}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1},
                                                   {0, 1, 1}, {0, 1, 1}, true)},
      {"3x3 stride 2, one column", depthwise(2, 2, 2, {1, 5, 1}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1},
                                             {0, 1, 1}, true)},
      {"5x5 stride 2, input rows of 64", depthwise(2, 1, 2, {1, 6, 64}, {1, 5, 5}, {1, 2, 2}, {1, 1, 1},
                                                   {0, 2, 2}, {0, 2, 2}, true)},
  };
  // Fixed seed for inputs. Each row's reference is computed once and reused for every instruction
  // set and thread count.
  std::mt19937 rng(35);
  for (const auto& row : rows) {
    const zemi::Operation op = makeOp(row.c, FloatType::FP32());
    const std::vector<Vec> inputs = randomInputs(rng, op);
    const Vec expected = directConv(row.c, inputs[0], inputs[1], row.c.bias ? inputs[2] : Vec());
    // Each instruction set this processor has: the loops of each are their own.
    for (Isa isa : {Isa::kAvx512, Isa::kAvx2, Isa::kBaseline}) {
      // The limit is set before the kernel is made, so each instruction set gets a kernel of its
      // own.
      SetIsaLimit(isa);
      std::unique_ptr<Kernel> kernel = depthwiseKernel(op);
      // Every row is FP32, NCHW, depthwise and zero-bordered, so the depthwise path must take each
      // one.
      ASSERT_NE(kernel, nullptr) << row.what;
      for (int32_t threads : {1, 2, 4}) {
        SetThreadCount(threads);
        // The same kernel runs at 1, 2 and 4 threads.
        expectNear(runDepthwise(*kernel, op, inputs, {}), expected,
                   std::string(row.what) + ", " + std::to_string(threads) + " threads, instruction set " +
                       std::to_string(static_cast<int>(isa)));
      }
    }
    // Restores the widest limit and 4 threads before the session comparison and later tests.
    SetIsaLimit(Isa::kAvx512);
    SetThreadCount(4);
    // A session's kernel of the operation is the same.
    expectLibraryAgrees(op, inputs, row.what);
  }
}

TEST(KernelConvDepthwise, PostOpsApplyInOrder) {
  const Case c = depthwise(2, 2, 3, {1, 6, 21}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}, true);
  const zemi::Operation op = makeOp(c, FloatType::FP32());
  std::mt19937 rng(5);
  const std::vector<Vec> inputs = randomInputs(rng, op);
  // One reference convolution; each row then applies its own function to it element by element.
  const Vec conv = directConv(c, inputs[0], inputs[1], inputs[2]);
  // Tensors for the kAdd post-ops, of the output's size and order.
  const Vec residual = randomValues(rng, static_cast<int64_t>(conv.size()));
  const Vec other = randomValues(rng, static_cast<int64_t>(conv.size()));
  using K = PostOp::Kind;
  const struct {
    const char* what;
    std::vector<PostOp> ops;
    std::vector<Vec> adds;
    // Maps the convolution value at flat index i, with the first and second added tensors, to the
    // expected output.
    double (*f)(double v, size_t i, const Vec& a, const Vec& b);
  } rows[] = {
      {"relu", {{K::kRelu}}, {}, [](double v, size_t, const Vec&, const Vec&) { return v < 0 ? 0.0 : v; }},
      {"leaky relu", {{K::kRelu, 0.1f}}, {}, [](double v, size_t, const Vec&, const Vec&) { return v < 0 ? 0.1 * v : v; }},
      {"clip", {{K::kClip, -0.5f, 0.75f}}, {},
       [](double v, size_t, const Vec&, const Vec&) { return std::min(std::max(v, -0.5), 0.75); }},
      {"sigmoid", {{K::kSigmoid}}, {}, [](double v, size_t, const Vec&, const Vec&) { return 1 / (1 + std::exp(-v)); }},
      {"tanh", {{K::kTanh}}, {}, [](double v, size_t, const Vec&, const Vec&) { return std::tanh(v); }},
      {"elu", {{K::kElu, 0.7f}}, {},
       [](double v, size_t, const Vec&, const Vec&) { return v > 0 ? v : 0.7 * (std::exp(v) - 1); }},
      {"hardswish", {{K::kHardswish}}, {},
       [](double v, size_t, const Vec&, const Vec&) { return v * std::min(std::max(v + 3, 0.0), 6.0) / 6; }},
      {"add, relu", {{K::kAdd}, {K::kRelu}}, {residual},
       [](double v, size_t i, const Vec& a, const Vec&) { return std::max(v + a[i], 0.0); }},
      {"add, clip, add", {{K::kAdd}, {K::kClip, 0.0f, 6.0f}, {K::kAdd}}, {residual, other},
       [](double v, size_t i, const Vec& a, const Vec& b) { return std::min(std::max(v + a[i], 0.0), 6.0) + b[i]; }},
  };
  for (const auto& row : rows) {
    std::unique_ptr<Kernel> kernel = depthwiseKernel(op, row.ops);
    ASSERT_NE(kernel, nullptr) << row.what;
    Vec expected(conv.size());
    for (size_t i = 0; i < conv.size(); ++i) {
      // Rows with fewer added tensors get empty vectors, which their functions never index.
      expected[i] = row.f(conv[i], i, row.adds.empty() ? Vec() : row.adds[0], row.adds.size() < 2 ? Vec() : row.adds[1]);
    }
    // The added tensors follow x, w and bias in the order the kAdd post-ops use them. In "add,
    // clip, add", the clip bounds v + residual before `other` is added.
    expectNear(runDepthwise(*kernel, op, inputs, row.adds), expected, row.what);
  }
}

TEST(KernelConvDepthwise, OtherConvolutionsAreNotTaken) {
  const ScalarType f = FloatType::FP32();
  const struct {
    const char* what;
    zemi::Operation op;
  } rows[] = {
      {"two channels per group", zemi::Conv2d(valueOf(f, {1, 4, 6, 6}), valueOf(f, {4, 2, 3, 3}), kNoBias, 1, 1, 1,
                                              1, 1, 1, 1, 1, 2)},
      {"a depth multiplier", zemi::Conv2d(valueOf(f, {1, 2, 6, 6}), valueOf(f, {4, 1, 3, 3}), kNoBias, 1, 1, 1, 1,
                                          1, 1, 1, 1, 2)},
      {"FP64", zemi::Conv2d(valueOf(FloatType::FP64(), {1, 2, 6, 6}), valueOf(FloatType::FP64(), {2, 1, 3, 3}),
                            kNoBias, 1, 1, 1, 1, 1, 1, 1, 1, 2)},
      {"reflected border", zemi::Conv2d(valueOf(f, {1, 2, 6, 6}), valueOf(f, {2, 1, 3, 3}), kNoBias, 1, 1, 1, 1, 1,
                                        1, 1, 1, 2, PaddingMode::REFLECT)},
      {"a crop", zemi::Conv2d(valueOf(f, {1, 2, 6, 6}), valueOf(f, {2, 1, 3, 3}), kNoBias, 1, 1, -1, 1, 1, 1, 1, 1,
                              2)},
  };
  for (const auto& row : rows) {
    // The reflected border is built by the caller; the kernel is asked for zeros.
    const bool zeros = std::string(row.what) != "reflected border";
    const KernelSetup s = MakeSetup(row.op);
    const auto& node = NodeOf<zemi::Conv2dNode>(s);
    // Each row leaves the accepted depthwise form in one way: two channels per group, more outputs
    // than inputs, FP64, a reflected border, or a negative pad. Each must come back null.
    EXPECT_EQ(MakeDepthwiseConv(s, zemi::NodeGeometry(node, s.inputs[0], s.inputs[1]), zeros), nullptr) << row.what;
  }
  // NHWC input.
  const zemi::TensorType nhwc(f, zemi::Array<int64_t>({1, 5, 6, 4}), zemi::Layout::NHWC());
  const zemi::Conv2d op(Value("", nhwc, zemi::make_host_mem()), valueOf(f, {4, 1, 3, 3}), kNoBias, 1, 1, 1, 1, 1, 1,
                        1, 1, 4);
  // A depthwise case in every other respect, but with an NHWC input, is refused too.
  EXPECT_EQ(depthwiseKernel(op), nullptr);
}

// Convolutions carrying truncation scales on 8-bit codes, by every instruction
// set this processor has and at 1 and 4 threads, against the integer loops
// written here: y = rne(cut[c] (sum (x - zx)(w - zw[c]) + bias[c])) + zy,
// saturated, with the bias on the accumulator's step and cut[c] = m[c] 2^-6
// (m odd: a sum in 64 falls on a tie).
TEST(KernelConvOnCodes, EveryInstructionSetGivesTheCodesOfTheIntegerLoops) {
  struct Row {
    const char* what;
    std::array<int64_t, 4> x, w;  // NCHW, OIHW
    // Attribute values in Conv2d's argument order.
    int64_t stride_w, stride_h, pad_top, pad_bottom, pad_left, pad_right, dilation_w, dilation_h, groups;
    PaddingMode mode;
  };
  const Row rows[] = {
      {"3x3 pad 1, two groups, a batch of two, positions of two blocks", {2, 4, 7, 9}, {6, 2, 3, 3}, 1, 1, 1, 1, 1,
       1, 1, 1, 2, PaddingMode::ZEROS},
      {"strides 2 and 1, uneven pads, dilation 2 across", {1, 3, 9, 8}, {4, 3, 3, 3}, 2, 1, 2, 0, 1, 3, 2, 1, 1,
       PaddingMode::ZEROS},
      {"reflected border", {1, 2, 6, 6}, {3, 2, 3, 3}, 1, 1, 1, 1, 1, 1, 1, 1, 1, PaddingMode::REFLECT},
      {"depthwise", {1, 5, 6, 7}, {5, 1, 3, 3}, 1, 1, 1, 1, 1, 1, 1, 1, 5, PaddingMode::ZEROS},
  };
  const ScalarType s8 = IntegerType::SInt8(), s32 = IntegerType::SInt32();
  // Zero points of the input and output codes.
  const int64_t zx = 3, zy = -2;
  auto tensor = [](zemi::ScalarType element, const std::vector<int64_t>& shape) {
    return zemi::TensorType(std::move(element), zemi::Array<int64_t>(shape),
                            zemi::Layout::Default(static_cast<int64_t>(shape.size())));
  };
  // A deterministic spread of codes over [lo, hi]. Index i steps by a fixed amount modulo the
  // range width, and the seed shifts the start, so each tensor differs.
  auto codes = [](int64_t count, int64_t seed, int64_t lo, int64_t hi) {
    std::vector<int64_t> v(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = lo + (i * 7919 + seed * 104729) % (hi - lo + 1);
    return v;
  };
  for (const Row& row : rows) {
    const int64_t n = row.x[0], ci = row.x[1], ih = row.x[2], iw = row.x[3];
    const int64_t co = row.w[0], cg = row.w[1], kh = row.w[2], kw = row.w[3];
    // Output extents of a plain convolution. In the second row the width gives (8 + 1 + 3 - 2 * 2
    // - 1) / 2 + 1 = 4.
    const int64_t oh = (ih + row.pad_top + row.pad_bottom - row.dilation_h * (kh - 1) - 1) / row.stride_h + 1;
    const int64_t ow = (iw + row.pad_left + row.pad_right - row.dilation_w * (kw - 1) - 1) / row.stride_w + 1;
    std::vector<float> w_steps, bias_steps, cut;
    std::vector<int64_t> zw, m;
    for (int64_t c = 0; c < co; ++c) {
      // Per output channel: weight steps 2^-6, 2^-7, 2^-8 in turn, weight zero points -1, 0, 1 in
      // turn, and odd m = 3, 5, 7 and so on.
      w_steps.push_back(std::ldexp(1.0f, -6 - static_cast<int>(c % 3)));
      // The bias step is the weight step times the input step 2^-5, the step of each product sum,
      // so the bias adds straight onto the integer sum.
      bias_steps.push_back(std::ldexp(w_steps.back(), -5));
      zw.push_back(c % 3 - 1);
      m.push_back(3 + 2 * c);
      cut.push_back(std::ldexp(static_cast<float>(m.back()), -6));
    }
    // Input codes span all of int8, weight codes stay within -5 to 5, and biases within ±3000.
    const std::vector<int64_t> x = codes(n * ci * ih * iw, 1, -128, 127);
    const std::vector<int64_t> w = codes(co * cg * kh * kw, 2, -5, 5);
    const std::vector<int64_t> bias = codes(co, 3, -3000, 3000);
    // Narrowed copies for the kernel; every value fits its type.
    std::vector<int8_t> w8(w.begin(), w.end());
    std::vector<int32_t> bias32(bias.begin(), bias.end());
    // The integer loops.
    auto read = [&](int64_t i, int64_t extent) -> int64_t {  // -1: the zero border
      if (i >= 0 && i < extent) return i;
      if (row.mode == PaddingMode::ZEROS) return -1;
      return i < 0 ? -i : 2 * (extent - 1) - i;  // reflected
    };
    std::vector<int64_t> expected;
    int64_t ties = 0;
    for (int64_t b = 0; b < n; ++b)
      for (int64_t c = 0; c < co; ++c)
        for (int64_t y = 0; y < oh; ++y)
          for (int64_t xo = 0; xo < ow; ++xo) {
            int64_t sum = bias[static_cast<size_t>(c)];
            // Output channel c belongs to group c / (co / groups) and reads that group's cg input
            // channels, starting at channel group * cg.
            const int64_t group = c / (co / row.groups);
            for (int64_t k = 0; k < cg; ++k)
              for (int64_t i = 0; i < kh; ++i)
                for (int64_t j = 0; j < kw; ++j) {
                  const int64_t r = read(y * row.stride_h - row.pad_top + i * row.dilation_h, ih);
                  const int64_t q = read(xo * row.stride_w - row.pad_left + j * row.dilation_w, iw);
                  if (r < 0 || q < 0) continue;
                  const int64_t xv = x[static_cast<size_t>(((b * ci + group * cg + k) * ih + r) * iw + q)] - zx;
                  const int64_t wv = w[static_cast<size_t>(((c * cg + k) * kh + i) * kw + j)] - zw[static_cast<size_t>(c)];
                  sum += xv * wv;
                }
            // Exact in double (below 2^53), rounded half to even by the default mode.
            const int64_t product = sum * m[static_cast<size_t>(c)];
            // Counts exact halves. The remainder is made non-negative first so negative products
            // count too.
            ties += (product % 64 + 64) % 64 == 32;
            const double code = std::nearbyint(static_cast<double>(product) / 64.0) + zy;
            // The code, already shifted by zy, saturates to the int8 range.
            expected.push_back(static_cast<int64_t>(std::clamp(code, -128.0, 127.0)));
          }
    // Guards the data: more than 20 distinct codes shows the outputs are not all at the limits,
    // and at least one tie makes the rounding of halves matter.
    ASSERT_GT(std::set<int64_t>(expected.begin(), expected.end()).size(), 20u) << row.what;
    ASSERT_GT(ties, 0) << row.what;
    // Input codes: one scale of 1/32 and zero point zx.
    const zemi::TensorType x_type =
        tensor(zemi::QuantizedType(zemi::QuantizedScaleArray(zemi::Array<float>({1.0f / 32})),
                                   zemi::Array<int64_t>({zx}), s8),
               {n, ci, ih, iw});
    // Weight scales and zero points per output channel, along axis 0.
    const zemi::TensorType w_type = tensor(
        zemi::QuantizedType(zemi::QuantizedScaleArray(zemi::Array<float>(w_steps), 0), zemi::Array<int64_t>(zw), s8),
        {co, cg, kh, kw});
    // Bias codes in int32 on the accumulator's step, with zero points of 0.
    const zemi::TensorType b_type =
        tensor(zemi::QuantizedType(zemi::QuantizedScaleArray(zemi::Array<float>(bias_steps), 0),
                                   zemi::Array<int64_t>(std::vector<int64_t>(static_cast<size_t>(co), 0)), s32),
               {co});
    // Output codes with scale 1 and zero point zy, so the cut scale alone takes sums to output
    // codes.
    const zemi::TensorType y_type =
        tensor(zemi::QuantizedType(zemi::QuantizedScaleArray(zemi::Array<float>({1.0f})), zemi::Array<int64_t>({zy}), s8),
               {n, co, oh, ow});
    // Copies the bytes into a buffer the returned Params shares, freed as an array, so the held
    // tensor does not depend on w8 or bias32 living on.
    auto held = [](const void* data, uint64_t bytes, const zemi::TensorType& type) {
      std::shared_ptr<uint8_t> copy(new uint8_t[bytes], std::default_delete<uint8_t[]>());
      std::memcpy(copy.get(), data, bytes);
      return zemi::Params(copy, bytes, "", type, zemi::make_host_mem(), false);
    };
    // Weights the operation holds (read straight from the codes), and weights
    // that are an input (centred first).
    for (const bool weights_held : {true, false}) {
      // Held weights carry their codes in the operation; otherwise the weights are a plain input
      // value.
      const Value weights = weights_held ? Value(held(w8.data(), w8.size(), w_type))
                                         : Value("", w_type, zemi::make_host_mem());
      zemi::Conv2d op(Value("", x_type, zemi::make_host_mem()), weights,
                      Value(held(bias32.data(), bias32.size() * 4, b_type)), row.stride_w, row.stride_h, row.pad_top,
                      row.pad_bottom, row.pad_left, row.pad_right, row.dilation_w, row.dilation_h, row.groups,
                      row.mode);
      // The output type becomes the 8-bit codes, and the per-channel cut scales are attached
      // before the kernel is made.
      op->outputs[0].setDType(y_type);
      op.setAttr("cut_scale", zemi::Any(zemi::QuantizedScaleArray(zemi::Array<float>(cut), 0)));
      std::vector<int8_t> x8(x.begin(), x.end());
      for (const Isa isa : {Isa::kAvx512, Isa::kAvx2, Isa::kBaseline}) {
        SetIsaLimit(isa);
        // The kernel is made under the limit, and the limit is raised again before it runs, so the
        // instruction set is fixed when the kernel is made.
        const std::unique_ptr<Kernel> kernel = MakeTruncatingKernel(op);
        SetIsaLimit(Isa::kAvx512);
        ASSERT_NE(kernel, nullptr) << row.what;
        for (const int32_t threads : {1, 4}) {
          SetThreadCount(threads);
          // Filled with a fixed byte so each run starts from the same contents.
          std::vector<int8_t> y(expected.size(), 0x55);
          // Weights and bias are passed as inputs even when the operation holds them.
          kernel->run({KTensor{x8.data(), Elem::I8, {n, ci, ih, iw}}, KTensor{w8.data(), Elem::I8, {co, cg, kh, kw}},
                       KTensor{bias32.data(), Elem::I32, {co}}},
                      {KTensor{y.data(), Elem::I8, {n, co, oh, ow}}});
          EXPECT_EQ(std::vector<int64_t>(y.begin(), y.end()), expected)
              << row.what << (weights_held ? ", weights held" : ", weights an input") << ", instruction set "
              << static_cast<int>(isa) << ", " << threads << " threads";
        }
      }
    }
  }
  // Leaves 4 threads for later tests.
  SetThreadCount(4);
}

}  // namespace
}  // namespace ambra
}  // namespace orvane
