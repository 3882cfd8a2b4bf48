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

template <typename F>
void dequantize(const KTensor& codes, const QuantInfo& q, F* out) {
  CheckSteps(q, "a quantized value");
  constexpr bool kSingle = std::is_same_v<F, float>;
  const Channels ch(codes.shape, q.axis, std::max(q.step.size(), q.zero_point.size()));
  ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    if (IsFloat(codes.elem)) {
      // Codes stored as floats: FP64 arithmetic.
      std::vector<double> c(static_cast<size_t>(end - begin));
      ConvertBuffer(static_cast<const uint8_t*>(codes.data) + begin * ElemSize(codes.elem), codes.elem, c.data(),
                    Elem::F64, end - begin);
      for (int64_t i = begin; i < end; ++i) {
        const int64_t k = ch.of(i);
        const Dyadic& s = pick(q.step, k);
        const double step = s.value();
        out[i] = static_cast<F>((c[i - begin] - static_cast<double>(pick(q.zero_point, k))) * step);
      }
      return;
    }
    std::vector<i128> c(static_cast<size_t>(end - begin));
    readCodes(codes, begin, end, c.data());
    for (int64_t i = begin; i < end; ++i) {
      const int64_t k = ch.of(i);
      const Dyadic& s = pick(q.step, k);
      const i128 n = c[i - begin] - pick(q.zero_point, k);
      const u128 magnitude = wide::magnitude(n), m = static_cast<u128>(s.m);
      // (c - z) m below 2^53 is a double exactly; scaled by 2^-exp it stays
      // exact unless it leaves the normal numbers.
      if (magnitude < (u128(1) << 53) && m < (u128(1) << 53) && magnitude * m < (u128(1) << 53)) {
        const double v = TimesPowerOfTwo(static_cast<double>(n) * static_cast<double>(s.m), -s.exp);
        if (v == 0 || std::isnormal(v)) {
          out[i] = static_cast<F>(v);
          continue;
        }
      }
      out[i] = static_cast<F>(wide::nearestBinary(wide::product(magnitude, m), n < 0, s.exp, kSingle ? 24 : 53,
                                                  kSingle ? -126 : -1022, kSingle ? 127 : 1023));
    }
  });
}

}  // namespace

void Dequantize(const KTensor& codes, const QuantInfo& q, double* out) { dequantize(codes, q, out); }

void Dequantize(const KTensor& codes, const QuantInfo& q, float* out) { dequantize(codes, q, out); }

void Quantize(const double* values, const QuantInfo& q, const KTensor& codes, bool exact) {
  CheckSteps(q, "a quantized value");
  const Channels ch(codes.shape, q.axis, std::max(q.step.size(), q.zero_point.size()));
  const size_t size = ElemSize(codes.elem);
  const bool on_floats = !isInteger(codes.elem);
  ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    std::vector<double> floats(on_floats ? static_cast<size_t>(end - begin) : 0);
    std::vector<int64_t> ints(on_floats ? 0 : static_cast<size_t>(end - begin));
    std::optional<Rescale> map;
    int64_t mapped = -1;  // the channel `map` serves
    for (int64_t i = begin; i < end; ++i) {
      const int64_t k = ch.of(i);
      const Dyadic& s = pick(q.step, k);
      const int64_t z = pick(q.zero_point, k);
      if (on_floats) {
        // nearbyint rounds half to even in the default rounding mode.
        const double code = values[i] / s.value();
        floats[i - begin] = (exact ? code : std::nearbyint(code)) + static_cast<double>(z);
        continue;
      }
      if (k != mapped) {
        map.emplace(Dyadic{1, 0}, s, z, codes.elem);
        mapped = k;
      }
      ints[i - begin] = map->code(values[i]);
    }
    void* dst = static_cast<uint8_t*>(codes.data) + begin * size;
    if (on_floats) {
      ConvertBuffer(floats.data(), Elem::F64, dst, codes.elem, end - begin);
    } else {
      ConvertBuffer(ints.data(), Elem::I64, dst, codes.elem, end - begin);
    }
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
