#include "orvane-zemi/core/quantized_type.h"

#include <fmt/format.h>

#include "orvane-zemi/base/visitor.h"
#include "type_internal.h"

namespace orvane {
namespace zemi {

// ---------------------------------------------------------------------------
// Nodes

uint64_t BaseQuantizedTypeNode::bits() const {
  ORVANE_CHECK(storage_dtype.defined(), "{} has no storage_dtype", typeKey());
  return storage_dtype->bits();
}

std::string BaseQuantizedTypeNode::dtypesText() const {
  return fmt::format("{}, {}", storage_dtype.defined() ? storage_dtype.toString() : "?",
                     expressed_dtype.defined() ? expressed_dtype.toString() : "?");
}

std::string CalibratedTypeNode::toText() const {
  return fmt::format("calibrated<{}, channels={}>", dtypesText(), min.size());
}

std::string NormalizedTypeNode::toText() const {
  return fmt::format("normalized<{}>", dtypesText());
}

std::string QuantizedTypeNode::toText() const {
  return fmt::format("quantized<{}>", dtypesText());
}

std::string NormalizedQuantizedTypeNode::toText() const {
  return fmt::format("normalized_quantized<{}>", dtypesText());
}

// ---------------------------------------------------------------------------
// Handles

namespace {

void checkNotQuantized(const ScalarType& type, std::string_view role) {
  ORVANE_CHECK(!type.isInstance<BaseQuantizedTypeNode>(),
               "{} must be a plain scalar type, not the quantized type {}", role, type.toString());
}

}  // namespace

void detail::checkPlainScalar(const ScalarType& type, std::string_view role) {
  ORVANE_CHECK(type.defined(), "{} must be a defined scalar type", role);
  checkNotQuantized(type, role);
}

void detail::checkQuantizedType(const BaseQuantizedTypeNode& node) {
  checkNotQuantized(node.storage_dtype, "storage_dtype");
  checkNotQuantized(node.expressed_dtype, "expressed_dtype");
}

namespace {

// Sets the two scalar types of a new quantized node, which must be given,
// and checks the node.
void setDtypes(BaseQuantizedTypeNode* node, ScalarType storage_dtype, ScalarType expressed_dtype) {
  ORVANE_CHECK(storage_dtype.defined(), "storage_dtype must be a defined scalar type");
  ORVANE_CHECK(expressed_dtype.defined(), "expressed_dtype must be a defined scalar type");
  node->storage_dtype = std::move(storage_dtype);
  node->expressed_dtype = std::move(expressed_dtype);
  detail::checkQuantizedType(*node);
}

Array<float> orEmpty(Array<float> values) {
  return values.defined() ? std::move(values) : Array<float>();
}

}  // namespace

CalibratedType::CalibratedType(float min, float max, float sat, ScalarType storage_dtype,
                               ScalarType expressed_dtype)
    : CalibratedType(Array<float>({min}), Array<float>({max}), Array<float>({sat}),
                     std::move(storage_dtype), std::move(expressed_dtype)) {}

CalibratedType::CalibratedType(Array<float> min, Array<float> max, Array<float> sat,
                               ScalarType storage_dtype, ScalarType expressed_dtype)
    : CalibratedType(MakeHandle<CalibratedType>()) {
  ORVANE_CHECK(min.size() == max.size() && max.size() == sat.size(),
               "CalibratedType needs min, max and sat of one length, got {}, {} and {}",
               min.size(), max.size(), sat.size());
  CalibratedTypeNode* node = get();
  setDtypes(node, std::move(storage_dtype), std::move(expressed_dtype));
  node->min = orEmpty(std::move(min));
  node->max = orEmpty(std::move(max));
  node->sat = orEmpty(std::move(sat));
}

NormalizedType::NormalizedType(Array<float> normratio, ScalarType storage_dtype,
                               ScalarType expressed_dtype)
    : NormalizedType(NormratioArray(orEmpty(std::move(normratio))), std::move(storage_dtype),
                     std::move(expressed_dtype)) {}

NormalizedType::NormalizedType(NormratioArray normratio, ScalarType storage_dtype,
                               ScalarType expressed_dtype)
    : NormalizedType(MakeHandle<NormalizedType>()) {
  ORVANE_CHECK(normratio.defined(), "NormalizedType needs a defined NormratioArray");
  NormalizedTypeNode* node = get();
  setDtypes(node, std::move(storage_dtype), std::move(expressed_dtype));
  node->normratio = std::move(normratio);
}

QuantizedType::QuantizedType(QuantizedScaleArray scale, ScalarType storage_dtype,
                             ScalarType expressed_dtype)
    : QuantizedType(std::move(scale), Array<int64_t>(), std::move(storage_dtype),
                    std::move(expressed_dtype)) {}

QuantizedType::QuantizedType(QuantizedScaleArray scale, Array<int64_t> zero_points,
                             ScalarType storage_dtype, ScalarType expressed_dtype)
    : QuantizedType(MakeHandle<QuantizedType>()) {
  ORVANE_CHECK(scale.defined(), "QuantizedType needs a defined QuantizedScaleArray");
  QuantizedTypeNode* node = get();
  setDtypes(node, std::move(storage_dtype), std::move(expressed_dtype));
  node->scale = std::move(scale);
  node->zero_points = zero_points.defined() ? std::move(zero_points) : Array<int64_t>();
}

NormalizedQuantizedType::NormalizedQuantizedType(Array<float> normratio, QuantizedScaleArray scale,
                                                 ScalarType storage_dtype,
                                                 ScalarType expressed_dtype) {
  ORVANE_CHECK(scale.defined(), "NormalizedQuantizedType needs a defined QuantizedScaleArray");
  *this = MakeHandle<NormalizedQuantizedType>();
  NormalizedQuantizedTypeNode* node = get();
  setDtypes(node, std::move(storage_dtype), std::move(expressed_dtype));
  node->scale = std::move(scale);
  node->normratio = NormratioArray(orEmpty(std::move(normratio)));
}

NormalizedQuantizedType::NormalizedQuantizedType(NormalizedType nomalized,
                                                 QuantizedScaleArray scale) {
  const NormalizedTypeNode* source = nomalized.operator->();
  ORVANE_CHECK(scale.defined(), "NormalizedQuantizedType needs a defined QuantizedScaleArray");
  ORVANE_CHECK(source->normratio.defined(), "the NormalizedType holds no normratio");
  *this = MakeHandle<NormalizedQuantizedType>();
  NormalizedQuantizedTypeNode* node = get();
  setDtypes(node, source->storage_dtype, source->expressed_dtype);
  node->scale = std::move(scale);
  node->normratio = source->normratio;
}

NormalizedType NormalizedQuantizedType::toNormalized() const {
  const NormalizedQuantizedTypeNode* node = operator->();
  // Copied as they are, so that a type whose fields are not all set yet still converts.
  NormalizedType result = MakeHandle<NormalizedType>();
  NormalizedTypeNode* target = result.get();
  target->storage_dtype = node->storage_dtype;
  target->expressed_dtype = node->expressed_dtype;
  if (node->normratio.defined()) target->normratio = node->normratio;
  return result;
}

bool SameUpToQuantization(const ScalarType& a, const ScalarType& b) {
  if (!a.defined() || !b.defined()) return false;
  if (a.sameType(b)) return true;
  const BaseQuantizedType qa = Downcast<BaseQuantizedType>(a), qb = Downcast<BaseQuantizedType>(b);
  if (!qa.defined() || !qb.defined() || qa->typeKey() != qb->typeKey()) return false;
  const auto same = [](const ScalarType& x, const ScalarType& y) {
    return x.defined() && y.defined() && x.sameType(y);
  };
  return same(qa->storage_dtype, qb->storage_dtype) && same(qa->expressed_dtype, qb->expressed_dtype);
}

}  // namespace zemi
}  // namespace orvane
