#include "quant.h"

#include <algorithm>
#include <cmath>

#include "orvane-zemi/core/quantized_type.h"

namespace orvane {
namespace ambra {

namespace {

template <typename V>
const V& pick(const std::vector<V>& v, int64_t c) {
  return v[static_cast<size_t>(c) % v.size()];
}

// The exponent form's arrays, when the scale is in that form and has exponents.
const zemi::ExpQuantizedScaleArrayNode* ExpForm(const zemi::QuantizedScaleArray& scale) {
  const auto* exp = dynamic_cast<const zemi::ExpQuantizedScaleArrayNode*>(scale.get());
  return exp != nullptr && exp->exp.size() > 0 ? exp : nullptr;
}

}  // namespace

Channels::Channels(const std::vector<int64_t>& shape, int64_t axis, size_t count) {
  if (count <= 1 || shape.empty()) return;
  const int64_t rank = static_cast<int64_t>(shape.size());
  const int64_t a = axis < 0 ? axis + rank : axis;
  if (a < 0 || a >= rank) return;
  extent = shape[a];
  for (int64_t d = a + 1; d < rank; ++d) inner *= shape[d];
}

namespace {

// The elements of a scale array through `exp_form(m, exp)` in the exponent
// form (m 1 where m is missing), else `origin(scale)`.
template <typename T, typename FromExp, typename FromOrigin>
std::vector<T> scaleElements(const zemi::QuantizedScaleArray& scale, FromExp exp_form, FromOrigin origin) {
  std::vector<T> values;
  if (!scale.defined()) return values;
  if (const auto* exp = ExpForm(scale)) {
    for (size_t i = 0; i < exp->exp.size(); ++i) {
      values.push_back(exp_form(i < exp->m.size() ? exp->m[i] : 1, exp->exp[i]));
    }
  } else {
    for (float s : scale->origin_scale) values.push_back(origin(s));
  }
  return values;
}

}  // namespace

std::vector<Dyadic> ExactScaleValues(const zemi::QuantizedScaleArray& scale) {
  return scaleElements<Dyadic>(
      scale, [](int64_t m, int64_t exp) { return Dyadic{m, exp}; }, [](float s) { return ExactDyadic(s); });
}

std::vector<double> ScaleValues(const zemi::QuantizedScaleArray& scale) {
  return scaleElements<double>(
      scale, [](int64_t m, int64_t exp) { return static_cast<double>(m) * std::ldexp(1.0, -static_cast<int>(exp)); },
      [](float s) { return static_cast<double>(s); });
}

std::optional<Elem> StorageElem(const zemi::TensorType& type) {
  if (!type.defined()) return std::nullopt;
  const zemi::QuantizedType q = zemi::Downcast<zemi::QuantizedType>(type->element_dtype);
  return ElemOf(q.defined() ? q->storage_dtype : type->element_dtype);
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
    info.step = ScaleValues(scale);
  }
  if (info.step.empty()) info.step.push_back(1.0);
  for (int64_t z : q->zero_points) info.zero_point.push_back(z);
  if (info.zero_point.empty()) info.zero_point.push_back(0);
  return info;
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

void Dequantize(const KTensor& codes, const QuantInfo& q, float* out) {
  const Channels ch(codes.shape, q.axis, std::max(q.step.size(), q.zero_point.size()));
  const size_t size = ElemSize(codes.elem);
  ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    std::vector<double> values(static_cast<size_t>(end - begin));
    ConvertBuffer(static_cast<const uint8_t*>(codes.data) + begin * size, codes.elem, values.data(), Elem::F64,
                  end - begin);
    for (int64_t i = begin; i < end; ++i) {
      const int64_t c = ch.of(i);
      out[i] = static_cast<float>((values[i - begin] - static_cast<double>(pick(q.zero_point, c))) * pick(q.step, c));
    }
  });
}

std::vector<double> RealValues(const KTensor& codes, const QuantInfo& q) {
  const int64_t n = codes.numel();
  std::vector<double> out(static_cast<size_t>(n));
  ConvertBuffer(codes.data, codes.elem, out.data(), Elem::F64, n);
  const Channels ch(codes.shape, q.axis, std::max(q.step.size(), q.zero_point.size()));
  for (int64_t i = 0; i < n; ++i) {
    const int64_t c = ch.of(i);
    out[i] = (out[i] - static_cast<double>(pick(q.zero_point, c))) * pick(q.step, c);
  }
  return out;
}

void Quantize(const float* values, const QuantInfo& q, const KTensor& codes, bool exact) {
  const Channels ch(codes.shape, q.axis, std::max(q.step.size(), q.zero_point.size()));
  const size_t size = ElemSize(codes.elem);
  ParallelFor(codes.numel(), kElementGrain, [&](int64_t begin, int64_t end) {
    std::vector<double> result(static_cast<size_t>(end - begin));
    for (int64_t i = begin; i < end; ++i) {
      const int64_t c = ch.of(i);
      const double code = static_cast<double>(values[i]) / pick(q.step, c);
      // nearbyint rounds half to even in the default rounding mode.
      result[i - begin] = (exact ? code : std::nearbyint(code)) + static_cast<double>(pick(q.zero_point, c));
    }
    // Saturates to the storage range.
    ConvertBuffer(result.data(), Elem::F64, static_cast<uint8_t*>(codes.data) + begin * size, codes.elem,
                  end - begin);
  });
}

}  // namespace ambra
}  // namespace orvane
