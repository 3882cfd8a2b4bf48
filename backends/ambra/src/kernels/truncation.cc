#include "truncation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loops.h"
#include "orvane-utils/logging.h"
#include "orvane-utils/wide_int.h"
#include "orvane-zemi/core/data.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/arithmetic.h"
#include "orvane-zemi/ops/conv.h"
#include "isa.h"
#include "quant.h"
#include "window.h"

namespace orvane {
namespace ambra {

namespace {

// What the checks name: "operation 7 (orvane::zemi::Conv2dNode)".
std::string opText(const zemi::Operation& op) { return fmt::format("operation {} ({})", op->op_id, op->typeKey()); }

// ---------------------------------------------------------------------------
// Exact integer arithmetic beyond 64 bits (orvane-utils/wide_int.h).

using wide::Limbs;
using wide::magnitude;
using wide::product;
using wide::roundShift;
using wide::shiftedLeft;
using wide::shiftedRight;

// The largest code magnitude a requantization gives before the output's zero
// point and saturation: every storage of the integer path lies far inside it.
constexpr int kCodeLimit = 62;

// rne(acc * m * 2^-exp), saturated to +-2^62.
int64_t requantize(i128 acc, const Dyadic& cut) {
  if (acc == 0 || cut.m == 0) return 0;
  const bool negative = (acc < 0) != (cut.m < 0);
  const uint64_t m = cut.m < 0 ? uint64_t(0) - static_cast<uint64_t>(cut.m) : static_cast<uint64_t>(cut.m);
  const u128 a = magnitude(acc);
  std::optional<u128> q;
  if ((a >> 64) == 0 && cut.exp > 0 && cut.exp < 128) {
    // The usual case: the product fits 128 bits.
    const u128 p = a * m, half = u128(1) << (cut.exp - 1), rest = p & ((half << 1) - 1);
    q = p >> cut.exp;
    if (rest > half || (rest == half && (*q & 1) != 0)) ++*q;
    if ((*q >> kCodeLimit) != 0) q.reset();
  } else {
    q = roundShift(product(a, m), cut.exp, kCodeLimit);
  }
  const int64_t value = q ? static_cast<int64_t>(*q) : int64_t{1} << kCodeLimit;
  return negative ? -value : value;
}

// rne(x * 2^-s) for 0 <= s <= 62: requantize's result where x fits 63 bits.
// Without a branch, so that loops of it run in vectors: with x = q 2^s + r,
// 0 <= r < 2^s, it is q + [r + (q & 1) > 2^(s-1)] (for s = 0, q).
inline __attribute__((always_inline)) int64_t shiftRounded(int64_t x, int64_t s) {
  const int64_t q = x >> s;
  const int64_t half = s == 0 ? 1 : int64_t{1} << (s - 1);
  return q + static_cast<int64_t>((x & ((int64_t{1} << s) - 1)) + (q & 1) > half);
}

// The codes of a run of sums of one channel, in place:
// v[i] = clamp(rne((v[i] + b) m 2^-exp) + zy, lo, hi), for 0 <= exp <= 62 and
// every |(v[i] + b) m| below 2^62.
struct RequantizeRun {
  int64_t* v;
  int64_t count, b, m, exp, zy, lo, hi;
};
using RequantizeFn = void (*)(const RequantizeRun&);

inline __attribute__((always_inline)) void requantizeRun(const RequantizeRun& a) {
  const RequantizeRun r = a;  // held apart from the codes it writes
  for (int64_t i = 0; i < r.count; ++i) {
    r.v[i] = std::clamp(shiftRounded((r.v[i] + r.b) * r.m, r.exp) + r.zy, r.lo, r.hi);
  }
}

void requantizeBase(const RequantizeRun& a) { requantizeRun(a); }
ORVANE_TARGET_AVX2 void requantizeAvx2(const RequantizeRun& a) { requantizeRun(a); }
ORVANE_TARGET_AVX512 void requantizeAvx512(const RequantizeRun& a) { requantizeRun(a); }

// A signed integer below 2^256: its magnitude and sign (0 is not negative).
struct SignedLimbs {
  Limbs mag;
  bool negative = false;
  bool zero() const { return mag.bitLength() == 0; }
};

// x mod 2^k for 0 <= k.
Limbs lowBits(const Limbs& x, int64_t k) {
  Limbs out = x;
  for (int64_t i = 0; i < 4; ++i) {
    const int64_t bits = std::clamp<int64_t>(k - 64 * i, 0, 64);
    out.w[i] &= bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  }
  return out;
}

int compare(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}

// a + b; the caller keeps the sum below 2^256.
Limbs plus(const Limbs& a, const Limbs& b) {
  Limbs out;
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(a.w[i]) + b.w[i] + carry;
    out.w[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return out;
}

// a - b for a >= b.
Limbs minus(const Limbs& a, const Limbs& b) {
  Limbs out;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t d = a.w[i] - b.w[i];
    const uint64_t next = (a.w[i] < b.w[i] || d < borrow) ? 1 : 0;
    out.w[i] = d - borrow;
    borrow = next;
  }
  return out;
}

SignedLimbs sum(const SignedLimbs& a, const SignedLimbs& b) {
  if (a.negative == b.negative) return SignedLimbs{plus(a.mag, b.mag), a.negative};
  const int c = compare(a.mag, b.mag);
  if (c >= 0) return SignedLimbs{minus(a.mag, b.mag), a.negative && c != 0};
  return SignedLimbs{minus(b.mag, a.mag), b.negative};
}

SignedLimbs shiftedLeft(const SignedLimbs& x, int64_t k) { return SignedLimbs{shiftedLeft(x.mag, k), x.negative}; }

// x * 2^-k rounded toward zero.
SignedLimbs truncated(const SignedLimbs& x, int64_t k) {
  SignedLimbs out{shiftedRight(x.mag, k), x.negative};
  if (out.zero()) out.negative = false;
  return out;
}

// rne(x * 2^-s), saturated to +-2^62 as requantize.
int64_t roundSigned(const SignedLimbs& x, int64_t s) {
  const std::optional<u128> q = roundShift(x.mag, s, kCodeLimit);
  const int64_t value = q ? static_cast<int64_t>(*q) : int64_t{1} << kCodeLimit;
  return x.negative ? -value : value;
}

// The terms of requantizeSum stay below 2^kTermBits: a centred code (below
// 2^41) times a coefficient's mantissa (below 2^53) times a scale's m (at most
// 2^63 in magnitude). A term is moved up by at most kCoarse + 1 bits, so every
// intermediate stays below 2^(kTermBits + kCoarse + 3) <= 2^256.
constexpr int64_t kTermBits = 158, kCoarse = 90;
static_assert(kTermBits + kCoarse + 3 <= 256, "the sums of requantizeSum fit Limbs");

// rne(a * 2^-ea + b * 2^-eb), exactly, saturated to +-2^62 as requantize,
// for |a|, |b| below 2^kTermBits and any exponents: however far apart the two
// terms lie, the sum is rounded once.
int64_t requantizeSum(SignedLimbs a, int64_t ea, SignedLimbs b, int64_t eb) {
  if (ea > eb) {
    std::swap(a, b);
    std::swap(ea, eb);
  }
  // b's step 2^-eb is the finer one.
  if (ea >= -kCoarse) {
    // a on the step 2^-g, g >= 1, on which every half-integer lies.
    const int64_t g = std::max<int64_t>(ea, 1);
    const SignedLimbs x = shiftedLeft(a, g - ea);
    if (eb <= g) return roundSigned(sum(x, shiftedLeft(b, g - eb)), g);
    // b = q 2^-g + r, |r| < 2^-g, r of b's sign or 0. No half-integer lies
    // strictly between (x + q) 2^-g and its neighbours on the step, so r
    // decides only the side, as half a step of r's sign does.
    const int64_t d = eb - g;
    SignedLimbs t = shiftedLeft(sum(x, truncated(b, d)), 1);
    if (b.mag.anyBelow(d)) {
      Limbs one;
      one.w[0] = 1;
      t = sum(t, SignedLimbs{one, b.negative});
    }
    return roundSigned(t, g + 1);
  }
  // a's step is 2^k with k = -ea > kCoarse, so a is 0 or beyond every code.
  // With b = q 2^k + r (|r| < 2^k, r of b's sign or 0) the sum is n 2^k + r,
  // n = a + q: exactly r for n = 0; of n's sign and at least 2^k when |n| >= 2
  // or r does not take from it; else 2^k - |r| (times n's sign).
  const int64_t d = eb - ea;
  const SignedLimbs n = sum(a, truncated(b, d));
  const SignedLimbs r{lowBits(b.mag, d), b.negative};
  if (n.zero()) return roundSigned(r, eb);
  // For d >= 255, |r| < 2^kTermBits leaves 2^d - |r| above 2^(d-1): the sum
  // is above 2^(k-1) too.
  if (n.mag.bitLength() > 1 || r.zero() || r.negative == n.negative || d >= 255) {
    const int64_t limit = int64_t{1} << kCodeLimit;
    return n.negative ? -limit : limit;
  }
  Limbs power;
  power.w[d / 64] = uint64_t{1} << (d % 64);
  return roundSigned(SignedLimbs{minus(power, r.mag), n.negative}, eb);
}

// rne(num * 2^-num_exp / (den * 2^-den_exp)) for den > 0 below 2^127 and
// |num| below 2^120; none when the result reaches 2^120.
std::optional<i128> divideRounded(i128 num, int64_t num_exp, u128 den, int64_t den_exp) {
  return wide::roundedQuotient(Limbs::of(magnitude(num)), num < 0, den_exp - num_exp, den,
                               wide::Rounding::kNearestEven, 120);
}

// ---------------------------------------------------------------------------

// The quantization of a value.
QuantInfo quantOf(const zemi::Value& v) { return QuantOf(v.tensorType()); }

// The largest |code - zero point| of a storage.
int64_t maxCentered(Elem elem, const std::vector<int64_t>& zero_point) {
  const auto range = StorageRange(elem);
  int64_t max = 0;
  for (int64_t z : zero_point) max = std::max({max, std::abs(range.first - z), std::abs(range.second - z)});
  return max;
}

// (code - zero point) of every element into `out`; the zero point of
// element i is zero_point[(i / inner) % count]. `max` (when given) receives
// the largest magnitude.
void center(const KTensor& codes, const std::vector<int64_t>& zero_point, int64_t inner, int64_t* out,
            int64_t* max = nullptr) {
  const int64_t n = codes.numel();
  ConvertParallel(codes.data, codes.elem, out, Elem::I64, n);
  const auto count = static_cast<int64_t>(zero_point.size());
  ParallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) out[i] -= zero_point[static_cast<size_t>((i / inner) % count)];
  });
  if (max != nullptr) {
    *max = 0;
    for (int64_t i = 0; i < n; ++i) *max = std::max<int64_t>(*max, std::abs(out[i]));
  }
}

// The centred codes of a run, in scratch memory.
struct Centered {
  Scratch memory;
  int64_t* data;
  Centered(const KTensor& codes, const std::vector<int64_t>& zero_point, int64_t inner, int64_t* max = nullptr)
      : memory(static_cast<uint64_t>(codes.numel()) * sizeof(int64_t)), data(memory.as<int64_t>()) {
    center(codes, zero_point, inner, data, max);
  }
};

// The same, held (parameters centred once).
std::vector<int64_t> centered(const KTensor& codes, const std::vector<int64_t>& zero_point, int64_t inner,
                              int64_t* max = nullptr) {
  std::vector<int64_t> out(static_cast<size_t>(codes.numel()));
  center(codes, zero_point, inner, out.data(), max);
  return out;
}

// Writes code(i) + zero point, saturated to the storage of `codes`, every element.
template <typename Code>
void writeCodes(const KTensor& codes, int64_t zero_point, Code&& code) {
  const auto range = StorageRange(codes.elem);
  const size_t size = ElemSize(codes.elem);
  constexpr int64_t kBlock = 1024;
  ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    int64_t result[kBlock];
    for (int64_t b = begin; b < end; b += kBlock) {
      const int64_t e = std::min(end, b + kBlock);
      for (int64_t i = b; i < e; ++i) {
        const i128 y = static_cast<i128>(code(i)) + zero_point;
        result[i - b] = static_cast<int64_t>(std::clamp<i128>(y, range.first, range.second));
      }
      ConvertBuffer(result, Elem::I64, static_cast<uint8_t*>(codes.data) + b * size, codes.elem, e - b);
    }
  });
}

zemi::TensorType asInt64(const zemi::TensorType& type) { return WithElement(type, zemi::IntegerType::SInt64()); }

// ---------------------------------------------------------------------------
// Convolutions on small codes: the centred codes of 8-bit (up to 16-bit)
// storage fit int16, and their products summed over a window fit int32 when
// max|x| max|w| taps <= 2^31 - 1. The sum is then exact, so it equals the
// reference loops' sum whatever the order: a block of output
// positions gathers its windows into rows (as im2col), and every output
// channel of the group is a dot product of its weights with each row.

// Dot products of `channels` weight rows with `positions` window rows, all of
// `taps` int16 (padded with zeros to the same length), into int32.
struct DotArgs {
  const int16_t* w;
  const int16_t* rows;
  int64_t taps, channels, positions;
  int32_t* out;  // [channel][position]
};
using DotFn = void (*)(const DotArgs&);

inline __attribute__((always_inline)) void dotRows(const DotArgs& a) {
  for (int64_t c = 0; c < a.channels; ++c) {
    const int16_t* __restrict wc = a.w + c * a.taps;
    for (int64_t p = 0; p < a.positions; ++p) {
      const int16_t* __restrict r = a.rows + p * a.taps;
      int32_t sum = 0;
      for (int64_t k = 0; k < a.taps; ++k) sum += static_cast<int32_t>(wc[k]) * static_cast<int32_t>(r[k]);
      a.out[c * a.positions + p] = sum;
    }
  }
}

void dotBase(const DotArgs& a) { dotRows(a); }
ORVANE_TARGET_AVX2 void dotAvx2(const DotArgs& a) { dotRows(a); }
ORVANE_TARGET_AVX512 void dotAvx512(const DotArgs& a) { dotRows(a); }

// Centred weights as int16 rows [output channel][pitch], and their largest magnitude.
struct SmallWeights {
  std::vector<int16_t> rows;
  int64_t max = 0;
};

class SmallCodeConv {
 public:
  SmallCodeConv(const zemi::SpatialGeometry& g, Border border, const std::vector<int64_t>& x_shape,
                const std::vector<int64_t>& w_shape, const std::vector<int64_t>& y_shape)
      : groups_(g.groups), taps_(MakeWindowTaps(g, border)), x_(TensorStrides(x_shape, g)), y_(TensorStrides(y_shape, g)) {
    const std::vector<int64_t> ws = RowMajorStrides(w_shape);
    w_out_ = ws[g.weights_out_index];
    w_in_ = ws[g.weights_in_index];
    for (int64_t i = 0; i < g.dims; ++i) w_tap_[Slot3(g, i)] = ws[g.axes[i].kernel_index];
    in_per_group_ = x_.channels / groups_;
    out_per_group_ = y_.channels / groups_;
    window_ = in_per_group_ * taps_.axes[0].taps * taps_.axes[1].taps * taps_.axes[2].taps;
    // Rows padded to whole vectors of 32 int16.
    pitch_ = (window_ + 31) / 32 * 32;
  }

  // The centred weights `w` as rows; false when one does not fit int16.
  bool pack(const int64_t* w, SmallWeights* out) const {
    const int64_t c_out = y_.channels;
    out->rows.assign(static_cast<size_t>(c_out * pitch_), 0);
    out->max = 0;
    const int64_t kd_n = taps_.axes[0].taps, kh_n = taps_.axes[1].taps, kw_n = taps_.axes[2].taps;
    for (int64_t oc = 0; oc < c_out; ++oc) {
      int16_t* row = out->rows.data() + oc * pitch_;
      int64_t k = 0;
      for (int64_t icl = 0; icl < in_per_group_; ++icl)
        for (int64_t kd = 0; kd < kd_n; ++kd)
          for (int64_t kh = 0; kh < kh_n; ++kh)
            for (int64_t kw = 0; kw < kw_n; ++kw, ++k) {
              const int64_t v = w[oc * w_out_ + icl * w_in_ + kd * w_tap_[0] + kh * w_tap_[1] + kw * w_tap_[2]];
              if (v < -32767 || v > 32767) return false;
              row[k] = static_cast<int16_t>(v);
              out->max = std::max<int64_t>(out->max, std::abs(v));
            }
    }
    return true;
  }

  // The window sums of the centred input `x`, whose largest magnitude is
  // `max_x`, into `acc`; false (acc untouched) when they might not fit int32.
  bool run(const int64_t* x, int64_t max_x, const SmallWeights& w, int64_t* acc) const {
    return fits(max_x, w) && (sums(x, 0, w, acc), true);
  }

  // The same on 8-bit codes as stored, centred on `zero_point` as they are
  // read; false for other storage, or when the sums might not fit int32.
  bool runCodes(const KTensor& codes, int64_t zero_point, const SmallWeights& w, int64_t* acc) const {
    auto on = [&](auto t) {
      using T = decltype(t);
      const int64_t max_x = std::max<int64_t>(std::abs(std::numeric_limits<T>::min() - zero_point),
                                              std::abs(std::numeric_limits<T>::max() - zero_point));
      return fits(max_x, w) && (sums(codes.as<T>(), zero_point, w, acc), true);
    };
    if (codes.elem == Elem::I8) return on(int8_t{});
    if (codes.elem == Elem::U8) return on(uint8_t{});
    return false;
  }

 private:
  bool fits(int64_t max_x, const SmallWeights& w) const {
    // Both at most 2^15, so the product of the three stays far inside int64.
    return max_x <= 32767 && max_x * w.max * pitch_ <= std::numeric_limits<int32_t>::max();
  }

  // acc = the window sums of x - zero_point.
  template <typename S>
  void sums(const S* x, int64_t zero_point, const SmallWeights& weights, int64_t* acc) const {
    const AxisTaps& d = taps_.axes[0];
    const AxisTaps& h = taps_.axes[1];
    const AxisTaps& w = taps_.axes[2];
    const int64_t positions = taps_.outputs();
    const int64_t blocks = (positions + kBlock - 1) / kBlock;
    const int64_t window_taps = d.taps * h.taps * w.taps;
    // A task is a block of positions of one batch element: where they read
    // is found once, then every group gathers its channels through it.
    ParallelFor(y_.batch * blocks, 1, [&](int64_t begin, int64_t end) {
      std::vector<int16_t> rows(static_cast<size_t>(kBlock * pitch_), 0);
      std::vector<int32_t> sums(static_cast<size_t>(kBlock * out_per_group_));
      // Of each position of the block, where its output lies, whether its
      // window lies inside the input and, of each tap, where it reads in a
      // channel (-1: the zero border).
      std::array<int64_t, kBlock> out_at{};
      std::array<bool, kBlock> inside{};
      std::vector<int64_t> reads(static_cast<size_t>(kBlock * window_taps));
      for (int64_t task = begin; task < end; ++task) {
        const int64_t block = task % blocks;
        const int64_t n = task / blocks;
        const int64_t first = block * kBlock;
        const int64_t count = std::min(kBlock, positions - first);
        for (int64_t j = 0; j < count; ++j) {
          const int64_t pos = first + j;
          const int64_t ow = pos % w.out, oh = (pos / w.out) % h.out, od = pos / (w.out * h.out);
          out_at[j] = od * y_.stride[0] + oh * y_.stride[1] + ow * y_.stride[2];
          const int64_t *td = d.row(od), *th = h.row(oh), *tw = w.row(ow);
          int64_t* at = reads.data() + j * window_taps;
          bool all_in = true;
          for (int64_t kd = 0; kd < d.taps; ++kd)
            for (int64_t kh = 0; kh < h.taps; ++kh)
              for (int64_t kw = 0; kw < w.taps; ++kw, ++at) {
                const bool in = td[kd] >= 0 && th[kh] >= 0 && tw[kw] >= 0;
                *at = in ? td[kd] * x_.stride[0] + th[kh] * x_.stride[1] + tw[kw] * x_.stride[2] : -1;
                all_in = all_in && in;
              }
          inside[j] = all_in;
        }
        for (int64_t group = 0; group < groups_; ++group) {
          const S* xg = x + n * x_.batch_stride + group * in_per_group_ * x_.channel_stride;
          for (int64_t j = 0; j < count; ++j) {
            int16_t* row = rows.data() + j * pitch_;
            const int64_t* at = reads.data() + j * window_taps;
            for (int64_t icl = 0; icl < in_per_group_; ++icl, row += window_taps) {
              const S* xc = xg + icl * x_.channel_stride;
              if (inside[j]) {
                for (int64_t k = 0; k < window_taps; ++k) {
                  row[k] = static_cast<int16_t>(static_cast<int64_t>(xc[at[k]]) - zero_point);
                }
              } else {
                for (int64_t k = 0; k < window_taps; ++k) {
                  row[k] = at[k] >= 0 ? static_cast<int16_t>(static_cast<int64_t>(xc[at[k]]) - zero_point) : 0;
                }
              }
            }
          }
          dot_(DotArgs{weights.rows.data() + group * out_per_group_ * pitch_, rows.data(), pitch_, out_per_group_,
                       count, sums.data()});
          for (int64_t c = 0; c < out_per_group_; ++c) {
            int64_t* yc = acc + n * y_.batch_stride + (group * out_per_group_ + c) * y_.channel_stride;
            const int32_t* from = sums.data() + c * count;
            for (int64_t j = 0; j < count; ++j) yc[out_at[j]] = from[j];
          }
        }
      }
    });
  }

  static constexpr int64_t kBlock = 32;
  int64_t groups_;
  WindowTaps taps_;
  WindowStrides x_, y_;
  int64_t w_out_ = 0, w_in_ = 0;
  std::array<int64_t, 3> w_tap_{0, 0, 0};
  int64_t in_per_group_ = 1, out_per_group_ = 1, window_ = 1, pitch_ = 32;
  DotFn dot_ = ForIsa<DotFn>(dotBase, dotAvx2, dotAvx512);
};

// ---------------------------------------------------------------------------
// Convolutions and Matmul: the integer reference loops of the operation over
// centred codes, then the cut. The accumulator is exact: the window sums are
// taken in 64 bits where max|x| max|w| taps fits them, else over slices of
// the input's bits that do, and joined with the bias in 128 bits.

class AccumulatingKernel : public Kernel {
 public:
  // `out_axis_of_weights`: the weights' output-channel axis; `channels`: the
  // output channel count; `channelOf`: the output channel of an output
  // element; `biasChannelOf`: the channel of a bias element; `biasOf`: the
  // bias element of an output element.
  // `run`: how many consecutive output elements share their channel and bias element.
  AccumulatingKernel(const zemi::Operation& op, std::vector<Dyadic> cut, int64_t out_axis_of_weights,
                     int64_t channels, std::function<int64_t(int64_t)> channel_of,
                     std::function<int64_t(int64_t)> bias_channel_of, std::function<int64_t(int64_t)> bias_of,
                     int64_t run, std::unique_ptr<SmallCodeConv> small = nullptr)
      : op_text_(opText(op)),
        run_(std::max<int64_t>(run, 1)),
        cut_(std::move(cut)),
        channel_of_(std::move(channel_of)),
        bias_channel_of_(std::move(bias_channel_of)),
        bias_of_(std::move(bias_of)),
        small_(std::move(small)) {
    // The operation passed zemi::RequantizationScaleProblem: scales one or one per output
    // channel, per-channel weights along their output-channel axis; the input with one step and
    // zero point, the output with one zero point; every value stored in integers of at most 32
    // bits (a float bias aside), with positive steps.
    const zemi::Array<zemi::Value>& ins = op->inputs;
    x_ = quantOf(ins[0]);
    w_ = quantOf(ins[1]);
    y_ = quantOf(op->outputs[0]);
    const zemi::TensorType wt = ins[1].tensorType();
    const std::vector<int64_t> wshape = wt->shape.toVector();
    if (std::max(w_.step.size(), w_.zero_point.size()) > 1) {
      for (auto d = static_cast<size_t>(out_axis_of_weights) + 1; d < wshape.size(); ++d) w_inner_ *= wshape[d];
    }
    int64_t w_numel = 1;
    for (int64_t d : wshape) w_numel *= d;
    taps_ = std::max<int64_t>(1, w_numel / std::max<int64_t>(channels, 1));
    // The same operation on 64-bit integers: the registered reference loops,
    // given a zero bias (the bias joins in 128 bits).
    KernelSetup setup{op, {}, {}, {}, {}};
    for (const zemi::Value& v : ins) {
      setup.inputs.push_back(asInt64(v.tensorType()));
      setup.in_elems.push_back(Elem::I64);
    }
    setup.outputs.push_back(asInt64(op->outputs[0].tensorType()));
    setup.out_elems.push_back(Elem::I64);
    inner_ = MakeKernel(setup);
    has_bias_ = ins.size() > 2;
    for (const Dyadic& w : w_.step) acc_step_.push_back(accumulatorStep(x_.step[0], w));
    if (has_bias_) {
      bias_q_ = quantOf(ins[2]);
      if (bias_q_.quantized) bias_step_ = bias_q_.step;
      zero_bias_.assign(static_cast<size_t>(std::max<int64_t>(ins[2].tensorType()->numElements(), 0)), 0);
    }
    // Parameters are centred (and the bias put on the accumulator's step) once.
    const zemi::Params wp = zemi::Downcast<zemi::Params>(ins[1]);
    if (wp.defined() && wp.hasData() && wp->data) {
      weights_ = centered(heldTensor(op, wp, "weights"), w_.zero_point, w_inner_, &max_w_);
      weights_held_ = true;
      if (small_ && !small_->pack(weights_.data(), &packed_)) small_.reset();
    }
    if (has_bias_) {
      const zemi::Params bp = zemi::Downcast<zemi::Params>(ins[2]);
      if (bp.defined() && bp.hasData() && bp->data) {
        bias_ = accumulatorBias(heldTensor(op, bp, "bias"));
        bias_held_ = true;
      }
    }
  }

  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    const std::vector<i128> b = has_bias_ && !bias_held_ ? accumulatorBias(in[2]) : std::vector<i128>();
    const std::vector<i128>& bias = bias_held_ ? bias_ : b;
    const int64_t n = out[0].numel();
    const Scratch sums_memory(static_cast<uint64_t>(n) * sizeof(int64_t));
    int64_t* sums = sums_memory.as<int64_t>();
    std::fill(sums, sums + n, 0);
    std::vector<i128> wide;  // the sums, when they come in slices
    // 8-bit codes with held weights: straight from the codes.
    if (!(small_ && weights_held_ && small_->runCodes(in[0], x_.zero_point[0], packed_, sums))) {
      int64_t max_x = 0, max_w = max_w_;
      const Centered x(in[0], x_.zero_point, 1, &max_x);
      const std::optional<Centered> w_read =
          weights_held_ ? std::nullopt : std::make_optional<Centered>(in[1], w_.zero_point, w_inner_, &max_w);
      const int64_t* w = weights_held_ ? weights_.data() : w_read->data;
      SmallWeights packed;  // weights read at this run
      const bool small = small_ && max_x <= 32767 && (weights_held_ || small_->pack(w, &packed)) &&
                         small_->run(x.data, max_x, weights_held_ ? packed_ : packed, sums);
      if (!small) wide = windowSums(in, out[0], x.data, max_x, w, max_w, sums, n);
    }
    if (wide.empty() && writeNarrow(out[0], sums, bias)) return;
    writeCodes(out[0], y_.zero_point[0], [&](int64_t i) {
      i128 acc = wide.empty() ? i128(sums[i]) : wide[i];
      if (!bias.empty()) acc += bias[static_cast<size_t>(bias_of_(i))];
      return requantize(acc, cut_.size() == 1 ? cut_[0] : cut_[static_cast<size_t>(channel_of_(i))]);
    });
  }

 private:
  // The codes of sums and bias that stay below 2^62 times every scale's m
  // (with exponents from 0 to 62), in 64-bit integers, run by run of one
  // channel: what requantize gives them (the sums are overwritten). False,
  // writing nothing, otherwise.
  bool writeNarrow(const KTensor& out, int64_t* sums, const std::vector<i128>& bias) const {
    const int64_t n = out.numel();
    u128 widest = 0;
    for (const i128& v : bias) widest = std::max(widest, magnitude(v));
    int64_t max_sum = 0;
    for (int64_t i = 0; i < n; ++i) max_sum = std::max(max_sum, sums[i] < 0 ? -sums[i] : sums[i]);
    widest += static_cast<u128>(max_sum);
    for (const Dyadic& c : cut_) {
      if (c.m <= 0 || c.exp < 0 || c.exp > 62 || BitLength(widest) + BitLength(static_cast<u128>(c.m)) > 62) {
        return false;
      }
    }
    const std::pair<int64_t, int64_t> range = StorageRange(out.elem);
    const int64_t lo = range.first, hi = range.second;
    const int64_t zy = y_.zero_point[0];
    DispatchElem(out.elem, [&](auto t) {
      using T = decltype(t);
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        T* y = out.as<T>();
        const int64_t runs = (n + run_ - 1) / run_;
        ParallelFor(runs, std::max<int64_t>(1, kElementGrain / run_), [&](int64_t begin, int64_t end) {
          for (int64_t r = begin; r < end; ++r) {
            const int64_t first = r * run_, last = std::min(n, first + run_);
            const Dyadic& c = cut_.size() == 1 ? cut_[0] : cut_[static_cast<size_t>(channel_of_(first))];
            const int64_t b = bias.empty() ? 0 : static_cast<int64_t>(bias[static_cast<size_t>(bias_of_(first))]);
            requantize_(RequantizeRun{sums + first, last - first, b, c.m, c.exp, zy, lo, hi});
            for (int64_t i = first; i < last; ++i) y[i] = static_cast<T>(sums[i]);
          }
        });
      }
    });
    return true;
  }

  // The window sums of the centred input `x` and weights `w` by the
  // reference loops: into `sums` when max|x| max|w| taps stays below 2^63
  // (an empty result), else over slices of b bits of x, x = sum_p x_p 2^(b p),
  // each of whose sums does, joined in 128 bits.
  std::vector<i128> windowSums(const std::vector<KTensor>& in, const KTensor& out, const int64_t* x, int64_t max_x,
                               const int64_t* w, int64_t max_w, int64_t* sums, int64_t n) const {
    auto run = [&](const int64_t* xs) {
      std::vector<KTensor> ints = {KTensor{const_cast<int64_t*>(xs), Elem::I64, in[0].shape},
                                   KTensor{const_cast<int64_t*>(w), Elem::I64, in[1].shape}};
      if (has_bias_) ints.push_back(KTensor{const_cast<int64_t*>(zero_bias_.data()), Elem::I64, in[2].shape});
      inner_->run(ints, {KTensor{sums, Elem::I64, out.shape}});
    };
    const int bx = BitLength(static_cast<u128>(max_x)), bw = BitLength(static_cast<u128>(max_w)),
              bt = BitLength(static_cast<u128>(taps_));
    if (bx + bw + bt <= 63) {
      run(x);
      return {};
    }
    const int b = 63 - bw - bt;
    ORVANE_CHECK(b >= 1, "{}: {} taps of weights up to {} in magnitude leave no slice of the input whose sums fit "
                 "64 bits", op_text_, taps_, max_w);
    const int parts = (bx + b - 1) / b;
    const int64_t mask = (int64_t{1} << b) - 1;
    std::vector<i128> wide(static_cast<size_t>(n), 0);
    const int64_t x_count = in[0].numel();
    std::vector<int64_t> slice(static_cast<size_t>(x_count));
    for (int p = 0; p < parts; ++p) {
      const int shift = b * p;
      // Low slices are b unsigned bits; the top one keeps the sign.
      for (int64_t i = 0; i < x_count; ++i) slice[i] = p + 1 < parts ? (x[i] >> shift) & mask : x[i] >> shift;
      std::fill(sums, sums + n, 0);
      run(slice.data());
      const i128 weight = i128(1) << shift;
      for (int64_t i = 0; i < n; ++i) wide[i] += static_cast<i128>(sums[i]) * weight;
    }
    return wide;
  }

  KTensor heldTensor(const zemi::Operation& op, const zemi::Params& p, const char* what) const {
    const zemi::TensorType t = p.tensorType();
    const std::optional<Elem> elem = StorageElem(t);
    ORVANE_CHECK(elem.has_value(), "the {} of {} have no type the host kernels compute in", what, opText(op));
    KTensor k{p->data.get(), *elem, t->shape.toVector()};
    ORVANE_CHECK(p->data_bytes >= static_cast<uint64_t>(k.numel()) * ElemSize(*elem),
                 "the {} of {} hold {} bytes, fewer than their type needs", what, opText(op), p->data_bytes);
    return k;
  }

  // The accumulator's step of one output channel: input step times weight
  // step, as a numerator with its exponent.
  struct AccStep {
    u128 den = 1;
    int64_t exp = 0;
  };
  AccStep accumulatorStep(const Dyadic& x, const Dyadic& w) const {
    return AccStep{static_cast<u128>(x.m) * static_cast<u128>(w.m), x.exp + w.exp};
  }

  // The bias as integers at the accumulator's step of its channel (input step
  // times the weight step), rounded half to even from its exact real value.
  std::vector<i128> accumulatorBias(const KTensor& bias) const {
    const int64_t n = bias.numel();
    std::vector<i128> out(static_cast<size_t>(n));
    std::vector<int64_t> codes;
    std::vector<double> floats;
    if (bias_q_.quantized) {
      codes.resize(static_cast<size_t>(n));
      ConvertBuffer(bias.data, bias.elem, codes.data(), Elem::I64, n);
    } else {
      floats.resize(static_cast<size_t>(n));
      ConvertBuffer(bias.data, bias.elem, floats.data(), Elem::F64, n);
    }
    const Channels of_step(bias.shape, bias_q_.axis, std::max(bias_q_.step.size(), bias_q_.zero_point.size()));
    for (int64_t j = 0; j < n; ++j) {
      // The real value num * 2^-exp, exactly.
      i128 num = 0;
      int64_t exp = 0;
      if (bias_q_.quantized) {
        const int64_t c = of_step.of(j);
        const Dyadic& step = bias_step_[static_cast<size_t>(c) % bias_step_.size()];
        const int64_t z = bias_q_.zero_point[static_cast<size_t>(c) % bias_q_.zero_point.size()];
        num = static_cast<i128>(codes[j] - z) * step.m;
        exp = step.exp;
      } else {
        ORVANE_CHECK(std::isfinite(floats[j]), "the bias of {} holds {}", op_text_, floats[j]);
        const Dyadic d = ExactDyadic(floats[j]);
        num = d.m;
        exp = d.exp;
      }
      const AccStep& step = acc_step_.size() == 1
                                ? acc_step_[0]
                                : acc_step_[static_cast<size_t>(bias_channel_of_(j)) % acc_step_.size()];
      const std::optional<i128> value = divideRounded(num, exp, step.den, step.exp);
      ORVANE_CHECK(value.has_value(), "the bias element {} of {} at the accumulator's step exceeds 2^120", j,
                   op_text_);
      out[j] = *value;
    }
    return out;
  }

  std::string op_text_;
  int64_t run_;
  QuantInfo x_, w_, y_, bias_q_;
  std::vector<Dyadic> cut_, bias_step_;
  std::vector<AccStep> acc_step_;
  std::function<int64_t(int64_t)> channel_of_, bias_channel_of_, bias_of_;
  int64_t w_inner_ = 1, taps_ = 1, max_w_ = 0;
  std::unique_ptr<Kernel> inner_;
  std::unique_ptr<SmallCodeConv> small_;  // the fast path of convolutions, when their codes are small
  RequantizeFn requantize_ = ForIsa<RequantizeFn>(requantizeBase, requantizeAvx2, requantizeAvx512);
  SmallWeights packed_;                   // held weights, for small_
  bool has_bias_ = false, weights_held_ = false, bias_held_ = false;
  std::vector<int64_t> weights_, zero_bias_;
  std::vector<i128> bias_;
};

template <typename XNode>
std::unique_ptr<Kernel> truncatingConv(const zemi::Operation& op, const XNode& node, std::vector<Dyadic> cut) {
  const zemi::Array<zemi::Value>& ins = op->inputs;
  const zemi::SpatialGeometry g = zemi::NodeGeometry(node, ins[0].tensorType(), ins[1].tensorType(),
                                                     ins.size() > 2 ? ins[2].tensorType() : zemi::TensorType());
  const WindowStrides y = TensorStrides(op->outputs[0].tensorType()->shape.toVector(), g);
  const int64_t channels = y.channels, stride = std::max<int64_t>(y.channel_stride, 1);
  std::unique_ptr<SmallCodeConv> small;
  bool known = g.kind != zemi::WindowKind::kTransposed && g.groups >= 1 && g.in_channels >= 0 && g.out_channels >= 0;
  for (int64_t i = 0; i < g.dims; ++i) known = known && g.axes[i].input >= 0 && g.axes[i].kernel >= 0 && g.axes[i].output >= 1;
  if (known) {
    small = std::make_unique<SmallCodeConv>(g, static_cast<Border>(node.padding_mode),
                                            ins[0].tensorType()->shape.toVector(), ins[1].tensorType()->shape.toVector(),
                                            op->outputs[0].tensorType()->shape.toVector());
  }
  return std::make_unique<AccumulatingKernel>(
      op, std::move(cut), g.weights_out_index, channels,
      [channels, stride](int64_t i) { return (i / stride) % channels; },
      [channels](int64_t j) { return j % channels; },
      [channels, stride](int64_t i) { return (i / stride) % channels; }, stride, std::move(small));
}

std::unique_ptr<Kernel> truncatingMatmul(const zemi::Operation& op, std::vector<Dyadic> cut) {
  const zemi::Array<zemi::Value>& ins = op->inputs;
  const std::vector<int64_t> k = ins[1].tensorType()->shape.toVector();
  const int64_t n = k.size() >= 2 ? k.back() : 1;
  const int64_t axis = k.size() >= 2 ? static_cast<int64_t>(k.size()) - 1 : -2;
  // A bias element's channel is its last index when its last extent is N;
  // the bias reaches the output as numpy broadcasting places it.
  int64_t bias_last = 1;
  std::vector<int64_t> bias_strides;
  const std::vector<int64_t> out_shape = op->outputs[0].tensorType()->shape.toVector();
  if (ins.size() > 2) {
    const std::vector<int64_t> b = ins[2].tensorType()->shape.toVector();
    if (!b.empty()) bias_last = b.back();
    bias_strides = BroadcastStrides(b, out_shape);
  }
  return std::make_unique<AccumulatingKernel>(
      op, std::move(cut), axis, n, [n](int64_t i) { return i % n; },
      [n, bias_last](int64_t j) { return bias_last == n ? j % n : 0; },
      [out_shape, bias_strides](int64_t i) { return OffsetOf(i, out_shape, bias_strides); }, 1);
}

// ---------------------------------------------------------------------------
// Add and Multiply: element-wise on centred codes, exactly. Multiply
// requantizes the product of the two. Add has a factor F 2^-e for each
// operand, alpha cut[0] and beta cut[1] (per channel where a coefficient is);
// where every (a - za) F_a and (b - zb) F_b fits 125 bits over the finest
// power of two 2^-s, it requantizes (a - za) F_a 2^(s - e_a) + (b - zb) F_b
// 2^(s - e_b) at 2^-s in 128 bits; else each element's two terms are summed
// and rounded once by requantizeSum, however far apart they lie.

class ElementwiseKernel : public Kernel {
 public:
  ElementwiseKernel(const zemi::Operation& op, std::vector<Dyadic> cut, bool add) : cut_(std::move(cut)), add_(add) {
    // The operation passed zemi::RequantizationScaleProblem: two operands and a result, each
    // with one step and zero point, stored in integers of at most 32 bits; two scales (Add) or
    // one, Add's exponents within +-65535, its coefficients one or one per channel, each finite.
    a_ = quantOf(op->inputs[0]);
    b_ = quantOf(op->inputs[1]);
    y_ = quantOf(op->outputs[0]);
    const int a_bits = BitLength(static_cast<u128>(maxCentered(*StorageElem(op->inputs[0].tensorType()), a_.zero_point)));
    const int b_bits = BitLength(static_cast<u128>(maxCentered(*StorageElem(op->inputs[1].tensorType()), b_.zero_point)));
    if (!add) {
      const Dyadic& c = cut_[0];
      if (c.m > 0 && c.exp >= 0 && c.exp <= 62 && a_bits + b_bits + BitLength(static_cast<u128>(c.m)) <= 62) {
        narrow_ = Narrow{c.m, 0, c.exp};
      }
      return;
    }
    const auto& node = static_cast<const zemi::AddNode&>(*op.get());
    std::vector<double> alpha = ScalarValues(node.alpha), beta = ScalarValues(node.beta);
    if (alpha.empty()) alpha = {1.0};
    if (beta.empty()) beta = {1.0};
    // Each factor as m 2^-exp (m below 2^117).
    auto factors = [&](const std::vector<double>& coefficients, const Dyadic& scale) {
      std::vector<Factor> out;
      for (double c : coefficients) {
        const Dyadic d = ExactDyadic(c);
        out.push_back(Factor{static_cast<i128>(d.m) * scale.m, d.exp + scale.exp});
      }
      return out;
    };
    fa_ = factors(alpha, cut_[0]);
    fb_ = factors(beta, cut_[1]);
    shift_ = std::numeric_limits<int64_t>::min();
    for (const auto* f : {&fa_, &fb_}) {
      for (const Factor& x : *f) shift_ = std::max(shift_, x.exp);
    }
    // The factors over 2^-shift_, where every term fits 125 bits.
    auto aligned = [&](const std::vector<Factor>& f, const QuantInfo& q, const zemi::Value& v,
                       std::vector<i128>& out) {
      const int operand_bits =
          BitLength(static_cast<u128>(maxCentered(*StorageElem(v.tensorType()), q.zero_point)));
      for (const Factor& x : f) {
        const int64_t up = shift_ - x.exp;
        if (x.m != 0 && BitLength(magnitude(x.m)) + up + operand_bits > 125) return false;
        out.push_back(x.m == 0 ? i128(0) : x.m * (i128(1) << up));
      }
      return true;
    };
    wide_ = !aligned(fa_, a_, op->inputs[0], factor_a_) || !aligned(fb_, b_, op->inputs[1], factor_b_);
    if (!wide_ && factor_a_.size() == 1 && factor_b_.size() == 1 && shift_ >= 0 && shift_ <= 62 &&
        BitLength(magnitude(factor_a_[0])) + a_bits <= 61 && BitLength(magnitude(factor_b_[0])) + b_bits <= 61) {
      narrow_ = Narrow{static_cast<int64_t>(factor_a_[0]), static_cast<int64_t>(factor_b_[0]), shift_};
    }
  }

  bool writesWholeOutputs() const override { return true; }

  void run(const std::vector<KTensor>& in, const std::vector<KTensor>& out) override {
    if (narrow_ && in[0].shape == out[0].shape && in[1].shape == out[0].shape) {
      runNarrow(in, out[0]);
      return;
    }
    const Centered centered_a(in[0], a_.zero_point, 1), centered_b(in[1], b_.zero_point, 1);
    const int64_t *a = centered_a.data, *b = centered_b.data;
    const std::vector<int64_t>& shape = out[0].shape;
    const std::vector<int64_t> sa = BroadcastStrides(in[0].shape, shape), sb = BroadcastStrides(in[1].shape, shape);
    const Scratch codes_memory(static_cast<uint64_t>(out[0].numel()) * sizeof(int64_t));
    int64_t* codes = codes_memory.as<int64_t>();
    // As the float Add: a coefficient per channel (dim 1) when it has several.
    const int64_t channels = shape.size() >= 2 ? shape[1] : 1;
    const int64_t inner = shape.size() >= 2 ? RowMajorStrides(shape)[1] : 1;
    const Dyadic at_shift{1, shift_};
    ForEachBroadcast2(shape, sa, sb, kElementGrain, [&](int64_t i, int64_t oa, int64_t ob) {
      if (!add_) {
        codes[i] = requantize(static_cast<i128>(a[oa]) * b[ob], cut_[0]);
        return;
      }
      const int64_t c = (i / inner) % channels;
      if (wide_) {
        const Factor &f = pick(fa_, c), &g = pick(fb_, c);
        codes[i] = requantizeSum(term(a[oa], f.m), f.exp, term(b[ob], g.m), g.exp);
      } else {
        codes[i] = requantize(static_cast<i128>(a[oa]) * pick(factor_a_, c) + static_cast<i128>(b[ob]) * pick(factor_b_, c),
                              at_shift);
      }
    });
    writeCodes(out[0], y_.zero_point[0], [&](int64_t i) { return codes[i]; });
  }

 private:
  struct Factor {
    i128 m;
    int64_t exp;
  };

  // Operands of one shape whose result fits 64 bits before the rounding:
  // Add's (a - za) fa + (b - zb) fb, Multiply's (a - za)(b - zb) fa, both
  // below 2^62, then rne(. 2^-shift); the same codes as the loops of run().
  struct Narrow {
    int64_t fa = 0, fb = 0, shift = 0;
  };

  void runNarrow(const std::vector<KTensor>& in, const KTensor& out) const {
    const std::pair<int64_t, int64_t> range = StorageRange(out.elem);
    const int64_t lo = range.first, hi = range.second;
    const int64_t za = a_.zero_point[0], zb = b_.zero_point[0], zy = y_.zero_point[0];
    const Narrow f = *narrow_;
    const bool add = add_;
    const size_t sa = ElemSize(in[0].elem), sb = ElemSize(in[1].elem), sy = ElemSize(out.elem);
    constexpr int64_t kBlock = 1024;
    ParallelFor(out.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
      int64_t a[kBlock], b[kBlock];
      for (int64_t first = begin; first < end; first += kBlock) {
        const int64_t n = std::min(end, first + kBlock) - first;
        ConvertBuffer(static_cast<const uint8_t*>(in[0].data) + first * sa, in[0].elem, a, Elem::I64, n);
        ConvertBuffer(static_cast<const uint8_t*>(in[1].data) + first * sb, in[1].elem, b, Elem::I64, n);
        for (int64_t i = 0; i < n; ++i) {
          const int64_t acc = add ? (a[i] - za) * f.fa + (b[i] - zb) * f.fb : (a[i] - za) * (b[i] - zb) * f.fa;
          a[i] = std::clamp(shiftRounded(acc, f.shift) + zy, lo, hi);
        }
        ConvertBuffer(a, Elem::I64, static_cast<uint8_t*>(out.data) + first * sy, out.elem, n);
      }
    });
  }

  template <typename T>
  static const T& pick(const std::vector<T>& f, int64_t channel) {
    return f.size() == 1 ? f[0] : f[static_cast<size_t>(channel) % f.size()];
  }

  // code * m, exactly.
  static SignedLimbs term(int64_t code, i128 m) {
    const uint64_t c = code < 0 ? uint64_t(0) - static_cast<uint64_t>(code) : static_cast<uint64_t>(code);
    SignedLimbs t{product(magnitude(m), c), (code < 0) != (m < 0)};
    if (t.zero()) t.negative = false;
    return t;
  }

  QuantInfo a_, b_, y_;
  std::vector<Dyadic> cut_;
  bool add_, wide_ = false;
  std::vector<Factor> fa_, fb_;
  std::vector<i128> factor_a_, factor_b_;
  int64_t shift_ = 0;
  std::optional<Narrow> narrow_;
};

template <typename XNode>
const XNode* nodeAs(const zemi::Operation& op) {
  return dynamic_cast<const XNode*>(op.get());
}

}  // namespace

std::unique_ptr<Kernel> MakeTruncatingKernel(const zemi::Operation& op) {
  if (!op.defined() || op->outputs.size() != 1 || !op->outputs[0].defined()) return nullptr;
  // Truncation belongs to quantized results; a float operation computes as it is.
  if (!QuantOf(op->outputs[0].tensorType()).quantized) return nullptr;
  std::unique_ptr<Kernel> kernel;
  // Whether `node` is of the class; the kernel `make` gives when it carries scales.
  auto of = [&](const auto* node, auto make) {
    if (node == nullptr) return false;
    std::vector<Dyadic> cut = zemi::ExactScales(node->cut_scale);
    if (!cut.empty()) kernel = make(*node, std::move(cut));
    return true;
  };
  auto conv = [&](const auto& node, std::vector<Dyadic> cut) { return truncatingConv(op, node, std::move(cut)); };
  auto matmul = [&](const auto&, std::vector<Dyadic> cut) { return truncatingMatmul(op, std::move(cut)); };
  auto elementwise = [&](bool add) {
    return [&op, add](const auto&, std::vector<Dyadic> cut) -> std::unique_ptr<Kernel> {
      return std::make_unique<ElementwiseKernel>(op, std::move(cut), add);
    };
  };
  of(nodeAs<zemi::Conv1dNode>(op), conv) || of(nodeAs<zemi::Conv2dNode>(op), conv) ||
      of(nodeAs<zemi::Conv3dNode>(op), conv) || of(nodeAs<zemi::MatmulNode>(op), matmul) ||
      of(nodeAs<zemi::AddNode>(op), elementwise(true)) || of(nodeAs<zemi::MultiplyNode>(op), elementwise(false));
  return kernel;
}

}  // namespace ambra
}  // namespace orvane
