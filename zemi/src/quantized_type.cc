/*
 * Builds and validates the quantized scalar type nodes (calibrated, normalized, quantized and
 * normalized-quantized) and renders them as text. Each handle constructor allocates its node,
 * fills its fields, then calls checkBuilt. checkBuilt applies that kind's checkNode rule and then
 * requires both dtypes to be set. checkDtypes, which every checkNode calls, keeps a quantized type
 * from holding another. NormalizedQuantizedType converts to and from NormalizedType, carrying the
 * normratio and both dtypes across, and SameUpToQuantization compares two scalar types while
 * ignoring their quantization parameters.
 */
#include "orvane-zemi/core/quantized_type.h"

#include <fmt/format.h>

#include "node_checks.h"
#include "orvane-zemi/base/visitor.h"
#include "type_internal.h"

namespace orvane {
namespace zemi {

// ---------------------------------------------------------------------------
// Nodes

uint64_t BaseQuantizedTypeNode::bits() const {
  // The bit width is the storage dtype's, so a node without one fails here instead of reporting
  // some default.
  ORVANE_CHECK(storage_dtype.defined(), "{} has no storage_dtype", typeKey());
  return storage_dtype->bits();
}

// Gives "storage, expressed" for every toText form, with "?" for a dtype not yet set, so a
// half-built node still prints.
std::string BaseQuantizedTypeNode::dtypesText() const {
  return fmt::format("{}, {}", storage_dtype.defined() ? storage_dtype.toString() : "?",
                     expressed_dtype.defined() ? expressed_dtype.toString() : "?");
}

std::string CalibratedTypeNode::toText() const {
  // The channel count printed is min's length; checkNode keeps max and sat at that same length, so
  // per-channel arrays of 3 entries print channels=3.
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

// Unlike checkNotQuantized, which lets an unset type through, this also rejects an undefined type.
void detail::checkPlainScalar(const ScalarType& type, std::string_view role) {
  ORVANE_CHECK(type.defined(), "{} must be a defined scalar type", role);
  checkNotQuantized(type, role);
}

namespace {

// What every quantized type holds: storage and expressed types that are no
// quantized types (or not set, as Init leaves them), so a quantized type
// never holds another.
void checkDtypes(const BaseQuantizedTypeNode& node) {
  checkNotQuantized(node.storage_dtype, "storage_dtype");
  checkNotQuantized(node.expressed_dtype, "expressed_dtype");
}

}  // namespace

void detail::checkNode(const CalibratedTypeNode& node) {
  const Array<float>& min = node.min, &max = node.max, &sat = node.sat;
  // The arrays line up index by index, one entry per channel, so lengths 4, 4 and 3 fail here.
  ORVANE_CHECK(min.size() == max.size() && max.size() == sat.size(),
               "CalibratedType needs min, max and sat of one length, got {}, {} and {}",
               min.size(), max.size(), sat.size());
  checkDtypes(node);
}

void detail::checkNode(const NormalizedTypeNode& node) {
  const NormratioArray& normratio = node.normratio;
  ORVANE_CHECK(normratio.defined(), "NormalizedType needs a defined NormratioArray");
  checkDtypes(node);
}

void detail::checkNode(const QuantizedTypeNode& node) {
  const QuantizedScaleArray& scale = node.scale;
  ORVANE_CHECK(scale.defined(), "QuantizedType needs a defined QuantizedScaleArray");
  checkDtypes(node);
}

void detail::checkNode(const NormalizedQuantizedTypeNode& node) {
  const QuantizedScaleArray& scale = node.scale;
  ORVANE_CHECK(scale.defined(), "NormalizedQuantizedType needs a defined QuantizedScaleArray");
  const NormratioArray& normratio = node.normratio;
  ORVANE_CHECK(normratio.defined(), "NormalizedQuantizedType needs a defined NormratioArray");
  checkDtypes(node);
}

namespace {

// A constructor's last step: the node's check, then the two scalar types,
// which a constructor must be given (Init leaves them unset).
template <typename XNode>
void checkBuilt(const XNode& node) {
  // checkNode on its own accepts unset dtypes; the two checks after it add the rule that a
  // finished constructor holds both.
  detail::checkNode(node);
  const ScalarType &storage_dtype = node.storage_dtype, &expressed_dtype = node.expressed_dtype;
  ORVANE_CHECK(storage_dtype.defined(), "storage_dtype must be a defined scalar type");
  ORVANE_CHECK(expressed_dtype.defined(), "expressed_dtype must be a defined scalar type");
}

// Replaces an undefined array with a default-constructed Array<float> and leaves a defined one as
// it is.
Array<float> orEmpty(Array<float> values) {
  return values.defined() ? std::move(values) : Array<float>();
}

}  // namespace

// Per-tensor form: each value becomes a one-element array, so the result passes the equal-length
// check and prints channels=1.
CalibratedType::CalibratedType(float min, float max, float sat, ScalarType storage_dtype,
                               ScalarType expressed_dtype)
    : CalibratedType(Array<float>({min}), Array<float>({max}), Array<float>({sat}),
                     std::move(storage_dtype), std::move(expressed_dtype)) {}

CalibratedType::CalibratedType(Array<float> min, Array<float> max, Array<float> sat,
                               ScalarType storage_dtype, ScalarType expressed_dtype)
    : CalibratedType(MakeHandle<CalibratedType>()) {
  CalibratedTypeNode* node = get();
  node->min = orEmpty(std::move(min));
  node->max = orEmpty(std::move(max));
  node->sat = orEmpty(std::move(sat));
  node->storage_dtype = std::move(storage_dtype);
  node->expressed_dtype = std::move(expressed_dtype);
  // Runs only after every field is set, because checkBuilt reads the whole node; a failing check
  // throws out of the constructor.
  checkBuilt(*node);
}

NormalizedType::NormalizedType(Array<float> normratio, ScalarType storage_dtype,
                               ScalarType expressed_dtype)
    : NormalizedType(NormratioArray(orEmpty(std::move(normratio))), std::move(storage_dtype),
                     std::move(expressed_dtype)) {}

NormalizedType::NormalizedType(NormratioArray normratio, ScalarType storage_dtype,
                               ScalarType expressed_dtype)
    : NormalizedType(MakeHandle<NormalizedType>()) {
  NormalizedTypeNode* node = get();
  node->normratio = std::move(normratio);
  node->storage_dtype = std::move(storage_dtype);
  node->expressed_dtype = std::move(expressed_dtype);
  checkBuilt(*node);
}

QuantizedType::QuantizedType(QuantizedScaleArray scale, ScalarType storage_dtype,
                             ScalarType expressed_dtype)
    : QuantizedType(std::move(scale), Array<int64_t>(), std::move(storage_dtype),
                    std::move(expressed_dtype)) {}

QuantizedType::QuantizedType(QuantizedScaleArray scale, Array<int64_t> zero_points,
                             ScalarType storage_dtype, ScalarType expressed_dtype)
    : QuantizedType(MakeHandle<QuantizedType>()) {
  QuantizedTypeNode* node = get();
  node->scale = std::move(scale);
  // Zero points are optional: the constructor without them passes an empty array, and no check
  // here ties their length to the scale.
  node->zero_points = zero_points.defined() ? std::move(zero_points) : Array<int64_t>();
  node->storage_dtype = std::move(storage_dtype);
  node->expressed_dtype = std::move(expressed_dtype);
  checkBuilt(*node);
}

NormalizedQuantizedType::NormalizedQuantizedType(Array<float> normratio, QuantizedScaleArray scale,
                                                 ScalarType storage_dtype,
                                                 ScalarType expressed_dtype) {
  *this = MakeHandle<NormalizedQuantizedType>();
  NormalizedQuantizedTypeNode* node = get();
  node->scale = std::move(scale);
  node->normratio = NormratioArray(orEmpty(std::move(normratio)));
  node->storage_dtype = std::move(storage_dtype);
  node->expressed_dtype = std::move(expressed_dtype);
  checkBuilt(*node);
}

// Takes the normratio and both dtypes from an existing NormalizedType and adds only the scale.
NormalizedQuantizedType::NormalizedQuantizedType(NormalizedType nomalized,
                                                 QuantizedScaleArray scale) {
  const NormalizedTypeNode* source = nomalized.operator->();
  // Checked before the new node is made, so the error names the source; checkBuilt still requires
  // the source's dtypes to be set.
  ORVANE_CHECK(source->normratio.defined(), "the NormalizedType holds no normratio");
  *this = MakeHandle<NormalizedQuantizedType>();
  NormalizedQuantizedTypeNode* node = get();
  node->scale = std::move(scale);
  node->normratio = source->normratio;
  node->storage_dtype = source->storage_dtype;
  node->expressed_dtype = source->expressed_dtype;
  checkBuilt(*node);
}

// Unlike the constructors, this runs no check, so the result may lack a normratio or either dtype.
NormalizedType NormalizedQuantizedType::toNormalized() const {
  const NormalizedQuantizedTypeNode* node = operator->();
  // Copied as they are, so that a type whose fields are not all set yet still converts.
  NormalizedType result = MakeHandle<NormalizedType>();
  NormalizedTypeNode* target = result.get();
  target->storage_dtype = node->storage_dtype;
  target->expressed_dtype = node->expressed_dtype;
  // An unset normratio is not assigned, so the target keeps whatever its new node holds by
  // default.
  if (node->normratio.defined()) target->normratio = node->normratio;
  return result;
}

// Two scalar types match when sameType holds, or when both are quantized types of one node kind
// with equal storage and expressed dtypes; scale, normratio, zero points and calibration ranges
// are never compared.
bool SameUpToQuantization(const ScalarType& a, const ScalarType& b) {
  if (!a.defined() || !b.defined()) return false;
  if (a.sameType(b)) return true;
  // A plain scalar type yields an undefined handle here, so a plain type that failed sameType
  // returns false on the next line.
  const BaseQuantizedType qa = Downcast<BaseQuantizedType>(a), qb = Downcast<BaseQuantizedType>(b);
  // The kinds must match exactly: a QuantizedType never matches a NormalizedQuantizedType, even
  // with equal dtypes.
  if (!qa.defined() || !qb.defined() || qa->typeKey() != qb->typeKey()) return false;
  const auto same = [](const ScalarType& x, const ScalarType& y) {
    return x.defined() && y.defined() && x.sameType(y);
  };
  // For example, two QuantizedTypes with storage S and expressed E but different scales give true;
  // if one stores T instead of S they give false, and an unset dtype on either side also gives
  // false.
  return same(qa->storage_dtype, qb->storage_dtype) && same(qa->expressed_dtype, qb->expressed_dtype);
}

}  // namespace zemi
}  // namespace orvane
