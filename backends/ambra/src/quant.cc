#include "quant.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

#include "orvane-utils/logging.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/ops/requantization.h"

namespace orvane {
namespace ambra {

namespace {

template <typename V>
const V& pick(const std::vector<V>& v, int64_t c) {
  return v[static_cast<size_t>(c) % v.size()];
}

// Beyond every code of a storage of at most 64 bits plus its zero point: the
// magnitudes quotients are computed to.
constexpr int kCodeBits = 62;

// Whether the rounded approximation q (within |q| 2^-50 of the exact
// quotient) lies far enough from a half-integer that rounding it half to even
// rounds the exact quotient the same way.
bool safelyRounded(double q) {
  if (!(std::fabs(q) < 0x1p50)) return false;
  const double f = q - std::floor(q);
  return std::fabs(f - 0.5) > std::fabs(q) * 0x1p-48;
}

// The integer codes of `codes` as 128-bit integers, element i into out[i - begin].
void readCodes(const KTensor& codes, int64_t begin, int64_t end, i128* out) {
  DispatchElem(codes.elem, [&](auto t) {
    using T = decltype(t);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      const T* x = codes.as<T>();
      for (int64_t i = begin; i < end; ++i) out[i - begin] = static_cast<i128>(x[i]);
    }
  });
}

bool isInteger(Elem elem) { return !IsFloat(elem) && elem != Elem::Bool; }

}  // namespace

Channels::Channels(const std::vector<int64_t>& shape, int64_t axis, size_t count) {
  if (count <= 1 || shape.empty()) return;
  const int64_t rank = static_cast<int64_t>(shape.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) return;
  extent = shape[a];
  for (int64_t d = a + 1; d < rank; ++d) inner *= shape[d];
}

std::optional<Elem> StorageElem(const zemi::TensorType& type) {
  if (!type.defined()) return std::nullopt;
  const zemi::QuantizedType q = zemi::Downcast<zemi::QuantizedType>(type->element_dtype);
  return ElemOf(q.defined() ? q->storage_dtype : type->element_dtype);
}

std::pair<int64_t, int64_t> StorageRange(Elem elem) {
  switch (elem) {
    case Elem::I8: return {-128, 127};
    case Elem::U8: return {0, 255};
    case Elem::I16: return {-32768, 32767};
    case Elem::U16: return {0, 65535};
    case Elem::I32: return {INT32_MIN, INT32_MAX};
    case Elem::U32: return {0, UINT32_MAX};
    case Elem::U64: return {0, std::numeric_limits<int64_t>::max()};
    default: return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
}

QuantInfo QuantOf(const zemi::TensorType& type) {
  QuantInfo info;
  if (!type.defined()) return info;
  const zemi::QuantizedType q = zemi::Downcast<zemi::QuantizedType>(type->element_dtype);
  if (!q.defined()) return info;
  info.quantized = true;
  const zemi::QuantizedScaleArray& scale = q->scale;
  if (scale.defined()) {
    info.axis = scale->axis;
    // A step without a value (not finite, an exponent without its m) reads as 0,
    // which CheckSteps refuses.
    info.step = zemi::ExactScales(scale, Dyadic{});
  }
  if (info.step.empty()) info.step.push_back(Dyadic{1, 0});
  for (int64_t z : q->zero_points) info.zero_point.push_back(z);
  if (info.zero_point.empty()) info.zero_point.push_back(0);
  return info;
}

void CheckSteps(const QuantInfo& q, const std::string& what) {
  // The guard of the functions below; the roads to them ask CheckQuantization first.
  if (const std::optional<std::string> problem = zemi::StepsProblem(q.step)) ORVANE_THROW("{} has {}", what, *problem);
}

void CheckQuantization(const zemi::TensorType& type, const std::string& what) {
  if (const std::optional<std::string> problem = zemi::QuantizationProblem(type)) {
    ORVANE_THROW("{} has {}", what, *problem);
  }
}

zemi::TensorType WithElement(const zemi::TensorType& type, zemi::ScalarType element) {
  return zemi::TensorType(element, type->shape, type->layout, type->merged_distrs);
}

zemi::TensorType WithFakeStorage(const zemi::TensorType& type) {
  if (!type.defined()) return type;
  const zemi::QuantizedType q = zemi::Downcast<zemi::QuantizedType>(type->element_dtype);
  if (!q.defined()) return type;
  return WithElement(type, zemi::QuantizedType(q->scale, q->zero_points, zemi::FloatType::FP32(),
                                               q->expressed_dtype));
}

namespace {

// Calls f(begin, end, k) for the runs of [begin, end) along which every
// element has the step and zero point of index k.
template <typename F>
void forEachRun(const Channels& ch, int64_t begin, int64_t end, F&& f) {
  if (ch.extent <= 1) {
    f(begin, end, int64_t{0});
    return;
  }
  for (int64_t i = begin; i < end;) {
    const int64_t stop = std::min(end, (i / ch.inner + 1) * ch.inner);
    f(i, stop, ch.of(i));
    i = stop;
  }
}

// Integer storage the loops below read and write as such: 8, 16 and 32 bits.
template <typename T>
constexpr bool kNarrowCodes = std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 4;

// rne(q) for |q| <= 2^51, in the default rounding mode: adding and taking
// away 1.5 * 2^52 leaves the nearest integer, ties to even, in vector loops.
inline double roundedToEven(double q) {
  constexpr double kShift = 0x1.8p52;
  return (q + kShift) - kShift;
}

// Real values (c - z) * s of integer codes, each the exact product rounded
// once to F. The vector loop takes a run where double arithmetic does that:
// where c - z and s are exact doubles (z and every c - z within 2^52, s =
// m 2^-exp with m below 2^53 a normal double) their product is the exact one
// rounded once to FP64; for FP32, which rounds it once more, only where it is
// exact (|c - z| m below 2^53, finite). Else each element goes through the
// exact integers.
template <typename T, typename F>
void dequantizeRun(const T* x, int64_t begin, int64_t end, const Dyadic& s, int64_t z, F* out) {
  constexpr bool kSingle = std::is_same_v<F, float>;
  const double step = s.value();
  bool fast = s.m > 0 && s.m < (int64_t{1} << 53) && std::isnormal(step) && std::llabs(z) < (int64_t{1} << 52);
  if (fast && begin < end) {
    // The largest |c - z|: of the storage, or of the run's codes when that is too wide.
    auto fits = [&](i128 lo, i128 hi) {
      const u128 widest = std::max(wide::magnitude(lo - z), wide::magnitude(hi - z));
      return widest < (u128(1) << 52) &&
             (!kSingle || (widest * static_cast<u128>(s.m) < (u128(1) << 53) &&
                           std::isfinite(static_cast<double>(widest) * step)));
    };
    if (!fits(std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      T lo = x[begin], hi = x[begin];
      for (int64_t i = begin; i < end; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
      }
      fast = fits(lo, hi);
    }
  }
  if (fast) {
    const double zd = static_cast<double>(z);
    for (int64_t i = begin; i < end; ++i) out[i] = static_cast<F>((static_cast<double>(x[i]) - zd) * step);
    return;
  }
  const u128 m = static_cast<u128>(s.m);
  for (int64_t i = begin; i < end; ++i) {
    const i128 n = static_cast<i128>(x[i]) - z;
    out[i] = static_cast<F>(wide::nearestBinary(wide::product(wide::magnitude(n), m), n < 0, s.exp, kSingle ? 24 : 53,
                                                kSingle ? -126 : -1022, kSingle ? 127 : 1023));
  }
}

template <typename F>
void dequantize(const KTensor& codes, const QuantInfo& q, F* out) {
  CheckSteps(q, "a quantized value");
  const Channels ch(codes.shape, q.axis, std::max(q.step.size(), q.zero_point.size()));
  ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    if (IsFloat(codes.elem)) {
      // Codes stored as floats: FP64 arithmetic.
      std::vector<double> c(static_cast<size_t>(end - begin));
      ConvertBuffer(static_cast<const uint8_t*>(codes.data) + begin * ElemSize(codes.elem), codes.elem, c.data(),
                    Elem::F64, end - begin);
      for (int64_t i = begin; i < end; ++i) {
        const int64_t k = ch.of(i);
        const double step = pick(q.step, k).value();
        out[i] = static_cast<F>((c[i - begin] - static_cast<double>(pick(q.zero_point, k))) * step);
      }
      return;
    }
    DispatchElem(codes.elem, [&](auto t) {
      using T = decltype(t);
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        forEachRun(ch, begin, end, [&](int64_t b, int64_t e, int64_t k) {
          dequantizeRun(codes.as<T>(), b, e, pick(q.step, k), pick(q.zero_point, k), out);
        });
      }
    });
  });
}

// The codes of one step and zero point in a storage of 8 to 32 bits:
// rne(v / s) + z, saturated to [lo, hi]; NaN gives z (saturated).
class CodeLoop {
 public:
  CodeLoop(const Dyadic& s, int64_t z, Elem storage) : map_(Dyadic{1, 0}, s, z, storage), z_(z) {
    std::tie(lo_, hi_) = StorageRange(storage);
    const double step = s.value();
    const bool power_of_two = s.m > 0 && (s.m & (s.m - 1)) == 0;
    // Centred bounds and zero point are exact doubles far inside the rounding trick's reach.
    if (std::llabs(z) > zemi::kZeroPointLimit || !std::isnormal(step)) return;
    if (power_of_two && std::isnormal(1.0 / step)) {
      scale_ = 1.0 / step;  // v * 2^exp / m is v / s, exactly where it is a normal number
      exact_ = true;
    } else {
      divisor_ = step;
    }
    fast_ = true;
  }

  template <typename T>
  void run(const double* v, int64_t begin, int64_t end, T* out) const {
    if (!fast_) {
      for (int64_t i = begin; i < end; ++i) out[i] = static_cast<T>(map_.code(v[i]));
      return;
    }
    const double zd = static_cast<double>(z_), bottom = static_cast<double>(lo_) - zd,
                 top = static_cast<double>(hi_) - zd;
    if (exact_) {
      // Beyond the doubles' range v * 2^exp rounds to 0 or an infinity, which round and saturate alike.
      for (int64_t i = begin; i < end; ++i) {
        double q = v[i] * scale_;
        q = q == q ? q : 0.0;
        out[i] = static_cast<T>(roundedToEven(std::min(std::max(q, bottom), top)) + zd);
      }
      return;
    }
    // v / s rounded once lies within |q| 2^-52 of the exact quotient: where it
    // lies farther than |q| 2^-48 from a half-integer, rounding it rounds the
    // quotient alike (Rescale::code); an element closer is taken exactly.
    constexpr int64_t kBlock = 512;
    for (int64_t b = begin; b < end; b += kBlock) {
      const int64_t e = std::min(end, b + kBlock);
      int unsure = 0;
      for (int64_t i = b; i < e; ++i) {
        double q = v[i] / divisor_;
        q = q == q ? q : 0.0;
        const double clamped = std::min(std::max(q, bottom), top), r = roundedToEven(clamped);
        unsure |= static_cast<int>(clamped == q && !(0.5 - std::fabs(q - r) > std::fabs(q) * 0x1p-48));
        out[i] = static_cast<T>(r + zd);
      }
      if (unsure == 0) continue;
      for (int64_t i = b; i < e; ++i) {
        const double q = v[i] / divisor_;
        if (q >= bottom && q <= top && !(0.5 - std::fabs(q - roundedToEven(q)) > std::fabs(q) * 0x1p-48)) {
          out[i] = static_cast<T>(map_.code(v[i]));
        }
      }
    }
  }

 private:
  Rescale map_;
  int64_t z_, lo_ = 0, hi_ = 0;
  bool fast_ = false, exact_ = false;
  double scale_ = 1.0, divisor_ = 1.0;
};

}  // namespace

void Dequantize(const KTensor& codes, const QuantInfo& q, double* out) { dequantize(codes, q, out); }

void Dequantize(const KTensor& codes, const QuantInfo& q, float* out) { dequantize(codes, q, out); }

void Quantize(const double* values, const QuantInfo& q, const KTensor& codes, bool exact) {
  CheckSteps(q, "a quantized value");
  const Channels ch(codes.shape, q.axis, std::max(q.step.size(), q.zero_point.size()));
  if (!isInteger(codes.elem)) {
    ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
      std::vector<double> floats(static_cast<size_t>(end - begin));
      for (int64_t i = begin; i < end; ++i) {
        const int64_t k = ch.of(i);
        // nearbyint rounds half to even in the default rounding mode.
        const double code = values[i] / pick(q.step, k).value();
        floats[i - begin] = (exact ? code : std::nearbyint(code)) + static_cast<double>(pick(q.zero_point, k));
      }
      ConvertBuffer(floats.data(), Elem::F64, static_cast<uint8_t*>(codes.data) + begin * ElemSize(codes.elem),
                    codes.elem, end - begin);
    });
    return;
  }
  // One loop per step and zero point, made once.
  std::vector<CodeLoop> loops;
  const size_t count = std::max<size_t>(1, static_cast<size_t>(ch.extent));
  for (size_t k = 0; k < count && k < std::max(q.step.size(), q.zero_point.size()); ++k) {
    loops.emplace_back(pick(q.step, static_cast<int64_t>(k)), pick(q.zero_point, static_cast<int64_t>(k)), codes.elem);
  }
  ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    DispatchElem(codes.elem, [&](auto t) {
      using T = decltype(t);
      if constexpr (kNarrowCodes<T>) {
        forEachRun(ch, begin, end, [&](int64_t b, int64_t e, int64_t k) {
          loops[static_cast<size_t>(k) % loops.size()].run(values, b, e, codes.as<T>());
        });
      } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // 64-bit codes: each through the exact mapping.
        forEachRun(ch, begin, end, [&](int64_t b, int64_t e, int64_t k) {
          const Rescale map(Dyadic{1, 0}, pick(q.step, k), pick(q.zero_point, k), codes.elem);
          for (int64_t i = b; i < e; ++i) codes.as<T>()[i] = static_cast<T>(map.code(values[i]));
        });
      }
    });
  });
}

std::optional<CodeMap> CodeMap::Make(const QuantInfo& from, Elem from_elem, const std::vector<int64_t>& shape,
                                     const QuantInfo& to, Elem to_elem) {
  const auto [first, last] = StorageRange(from_elem);
  const int64_t range = last - first + 1;
  const size_t count = std::max(from.step.size(), from.zero_point.size());
  const bool narrow = isInteger(from_elem) && ElemSize(from_elem) <= 2 && isInteger(to_elem) && ElemSize(to_elem) <= 4;
  if (!narrow || static_cast<int64_t>(count) * range > kCodeMapLimit || to.step.size() != 1 ||
      to.zero_point.size() != 1) {
    return std::nullopt;
  }
  CodeMap map(Channels(shape, from.axis, count), from_elem, to_elem);
  map.first_ = first;
  map.range_ = range;
  // Every code of the storage, through the very functions the real-valued road takes.
  std::vector<int64_t> all(static_cast<size_t>(range));
  for (int64_t c = first; c <= last; ++c) all[c - first] = c;
  std::vector<uint8_t> codes(static_cast<size_t>(range) * ElemSize(from_elem));
  ConvertBuffer(all.data(), Elem::I64, codes.data(), from_elem, range);
  std::vector<double> real(static_cast<size_t>(range));
  std::vector<uint8_t> images(static_cast<size_t>(range) * ElemSize(to_elem));
  for (size_t k = 0; k < count; ++k) {
    QuantInfo one;
    one.quantized = true;
    one.step = {pick(from.step, static_cast<int64_t>(k))};
    one.zero_point = {pick(from.zero_point, static_cast<int64_t>(k))};
    Dequantize(KTensor{codes.data(), from_elem, {range}}, one, real.data());
    Quantize(real.data(), to, KTensor{images.data(), to_elem, {range}}, false);
    map.table_.resize((k + 1) * static_cast<size_t>(range));
    ConvertBuffer(images.data(), to_elem, map.table_.data() + k * range, Elem::I64, range);
  }
  return map;
}

namespace {

// y[i] = table[x[i]] of the channel of i; `tables` points at code 0 of channel 0.
template <typename From, typename To>
void mapThroughTables(const From* x, int64_t n, const Channels& channels, const int64_t* tables, int64_t range,
                      To* y) {
  ParallelFor(n, kElementGrain, [&](int64_t begin, int64_t end) {
    forEachRun(channels, begin, end, [&](int64_t b, int64_t e, int64_t k) {
      const int64_t* table = tables + k * range;
      for (int64_t i = b; i < e; ++i) y[i] = static_cast<To>(table[x[i]]);
    });
  });
}

}  // namespace

void CodeMap::run(const KTensor& in, void* out) const {
  DispatchElem(from_, [&](auto f) {
    using From = decltype(f);
    DispatchElem(to_, [&](auto t) {
      using To = decltype(t);
      if constexpr (kNarrowCodes<From> && sizeof(From) <= 2 && kNarrowCodes<To>) {
        mapThroughTables(in.as<From>(), in.numel(), channels_, table_.data() - first_, range_, static_cast<To*>(out));
      }
    });
  });
}

void Requantize(const KTensor& in, const QuantInfo& in_q, const KTensor& out, const QuantInfo& out_q) {
  CheckSteps(in_q, "a quantized value");
  CheckSteps(out_q, "a quantized value");
  ORVANE_CHECK(isInteger(in.elem) && isInteger(out.elem), "codes are requantized between integer storages only");
  const Channels from(in.shape, in_q.axis, std::max(in_q.step.size(), in_q.zero_point.size()));
  const Channels to(out.shape, out_q.axis, std::max(out_q.step.size(), out_q.zero_point.size()));
  const size_t size = ElemSize(out.elem);
  ParallelFor(in.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    std::vector<i128> c(static_cast<size_t>(end - begin));
    readCodes(in, begin, end, c.data());
    std::vector<int64_t> codes(static_cast<size_t>(end - begin));
    std::optional<Rescale> map;
    std::pair<int64_t, int64_t> mapped{-1, -1};  // the channels `map` serves
    for (int64_t i = begin; i < end; ++i) {
      const std::pair<int64_t, int64_t> k{from.of(i), to.of(i)};
      if (k != mapped) {
        map.emplace(pick(in_q.step, k.first), pick(out_q.step, k.second), pick(out_q.zero_point, k.second),
                    out.elem);
        mapped = k;
      }
      codes[i - begin] = (*map)(c[i - begin] - pick(in_q.zero_point, k.first));
    }
    ConvertBuffer(codes.data(), Elem::I64, static_cast<uint8_t*>(out.data) + begin * size, out.elem, end - begin);
  });
}

// ---------------------------------------------------------------------------

Rescale::Rescale(const Dyadic& from, const Dyadic& to, int64_t zero_point, Elem storage, double factor)
    : to_(to), zero_point_(zero_point) {
  ORVANE_CHECK(from.m > 0 && to.m > 0 && std::isfinite(factor), "codes are rescaled between positive steps");
  std::tie(lo_, hi_) = StorageRange(storage);
  const Dyadic f = factor == 0 ? Dyadic{} : ExactDyadic(factor);
  negative_ = f.m < 0;
  // |factor| from / to = |f.m| from.m 2^(to.exp - f.exp - from.exp) / to.m
  num_ = wide::magnitude(f.m) * static_cast<u128>(from.m);
  den_ = static_cast<u128>(to.m);
  k_ = to.exp - f.exp - from.exp;
  identity_ = num_ == den_ && k_ == 0 && !negative_;
  approx_ = TimesPowerOfTwo(static_cast<double>(num_) / static_cast<double>(den_), k_);
  step_ = to.value();
}

int64_t Rescale::saturated(std::optional<i128> centred, bool negative) const {
  if (!centred) return negative ? lo_ : hi_;
  return static_cast<int64_t>(std::clamp<i128>(*centred + zero_point_, lo_, hi_));
}

int64_t Rescale::operator()(i128 n, int64_t divisor) const {
  if (n == 0 || num_ == 0) return saturated(i128(0), false);
  const bool negative = (n < 0) != negative_;
  if (identity_ && divisor == 1) {
    const u128 m = wide::magnitude(n);
    return saturated(m >> kCodeBits == 0 ? std::optional<i128>(n) : std::nullopt, negative);
  }
  // Where double arithmetic rounds the same way, it is taken.
  if (std::isnormal(approx_) && wide::magnitude(n) < (u128(1) << 53) && divisor < (int64_t{1} << 53)) {
    const double q = static_cast<double>(n) * (negative_ ? -approx_ : approx_) / static_cast<double>(divisor);
    if (safelyRounded(q)) return saturated(static_cast<i128>(std::nearbyint(q)), negative);
  }
  return saturated(wide::roundedQuotient(wide::product(wide::magnitude(n), num_), negative, k_,
                                         den_ * static_cast<u128>(divisor), wide::Rounding::kNearestEven, kCodeBits),
                   negative);
}

int64_t Rescale::code(double v) const {
  if (std::isnan(v) || v == 0) return saturated(i128(0), false);
  if (std::isinf(v)) return v < 0 ? lo_ : hi_;
  if (std::isnormal(step_)) {
    const double q = v / step_;
    if (safelyRounded(q)) return saturated(static_cast<i128>(std::nearbyint(q)), v < 0);
  }
  const Dyadic d = ExactDyadic(v);
  // v / to = d.m 2^(to.exp - d.exp) / to.m
  return saturated(wide::roundedQuotient(wide::Limbs::of(wide::magnitude(d.m)), d.m < 0, to_.exp - d.exp,
                                         static_cast<u128>(to_.m), wide::Rounding::kNearestEven, kCodeBits),
                   v < 0);
}

namespace {

std::optional<int64_t> roundedOver(double t, const Dyadic& step, wide::Rounding mode) {
  if (std::isnan(t)) return std::nullopt;
  const int64_t limit = int64_t{1} << kCodeBits;
  if (std::isinf(t)) return t < 0 ? -limit : limit;
  if (t == 0) return 0;
  const Dyadic d = ExactDyadic(t);
  const std::optional<i128> q = wide::roundedQuotient(wide::Limbs::of(wide::magnitude(d.m)), d.m < 0,
                                                      step.exp - d.exp, static_cast<u128>(step.m), mode, kCodeBits);
  if (!q) return t < 0 ? -limit : limit;
  return static_cast<int64_t>(*q);
}

}  // namespace

std::optional<int64_t> FloorOver(double t, const Dyadic& step) { return roundedOver(t, step, wide::Rounding::kFloor); }

std::optional<int64_t> CeilOver(double t, const Dyadic& step) { return roundedOver(t, step, wide::Rounding::kCeil); }

}  // namespace ambra
}  // namespace orvane
