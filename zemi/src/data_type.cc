/*
 * Implements the scalar and tensor data types: their text forms, byte sizes, quantization and
 * normalization parameters, storage types and the checks on integer widths and float formats.
 * Calls on a DataType dispatch by dynamic_cast on the node: a tensor forwards to its element type,
 * quantized or normalized scalars read or edit their own fields, and other scalars report nothing
 * or refuse. Each edit in place calls CountEdit, which advances a process-wide counter unless an
 * UncountedEdits guard is alive on the calling thread. Size products go through checkedMul, which
 * raises on 64-bit overflow instead of wrapping.
 */
#include "orvane-zemi/core/data_type.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "node_checks.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/quantized_type.h"
#include "orvane-zemi/core/tensor_type.h"
#include "type_internal.h"

namespace orvane {
namespace zemi {

// ---------------------------------------------------------------------------
// Nodes

DataTypeNode::~DataTypeNode() = default;
ScalarTypeNode::~ScalarTypeNode() = default;

std::string BoolTypeNode::toText() const { return "bool"; }

// Prints the sign letter and the width, e.g. a signed 8-bit integer as sint8 and an unsigned 4-bit
// one as uint4.
std::string IntegerTypeNode::toText() const {
  return fmt::format("{}int{}", sign ? "s" : "u", width);
}

namespace {

struct NamedFormat {
  const FloatType::Semantics* semantics;
  const char* name;
};

// Short names for the predefined float formats; toText prints the first entry whose four semantic
// fields all match.
constexpr NamedFormat kNamedFormats[] = {
    {&FloatType::kBF16, "bf16"},  {&FloatType::kFPE7M8, "fpe7m8"}, {&FloatType::kFPE6M9, "fpe6m9"},
    {&FloatType::kFP16, "fp16"},  {&FloatType::kFP32, "fp32"},     {&FloatType::kFP64, "fp64"},
    {&FloatType::kTF32, "tf32"},
};

}  // namespace

std::string FloatTypeNode::toText() const {
  for (const NamedFormat& format : kNamedFormats) {
    if (*format.semantics == semantics) return format.name;
  }
  // Any other format is printed by its fields, so two types with the same numbers print the same.
  return fmt::format("float(emax={}, emin={}, precision={}, bits={})", semantics.emax,
                     semantics.emin, semantics.precision, semantics.bits);
}

// ---------------------------------------------------------------------------
// Edits in place

namespace {
// From 1: a stamp of 0 is one never taken.
std::atomic<uint64_t> edits{1};
// UncountedEdits alive on this thread.
thread_local int t_uncounted = 0;
}  // namespace

uint64_t EditCount() { return edits.load(std::memory_order_acquire); }

// Skipped while an UncountedEdits guard lives on this thread, so edits made under a guard leave
// EditCount unchanged for every reader.
void CountEdit() {
  if (t_uncounted == 0) edits.fetch_add(1, std::memory_order_acq_rel);
}

// A counter rather than a flag, so guards can nest; counting resumes only when the outermost one
// is destroyed.
UncountedEdits::UncountedEdits() { ++t_uncounted; }

UncountedEdits::~UncountedEdits() { --t_uncounted; }

// ---------------------------------------------------------------------------
// DataType

uint64_t detail::checkedMul(uint64_t a, uint64_t b, std::string_view what) {
  // __builtin_mul_overflow reports whether the true product fits; e.g. 2^40 * 2^30 raises, naming
  // what in the message.
  uint64_t product = 0;
  ORVANE_CHECK(!__builtin_mul_overflow(a, b, &product), "{} overflows 64 bits ({} * {})", what, a,
               b);
  return product;
}

namespace {

// The scalar type whose bits are stored: a quantized type's storage type.
const ScalarTypeNode* storageNode(const ScalarTypeNode* node) {
  // A quantized type is measured by its storage type, which must be set.
  if (const auto* quantized = dynamic_cast<const BaseQuantizedTypeNode*>(node)) {
    ORVANE_CHECK(quantized->storage_dtype.defined(), "{} has no storage_dtype", node->typeKey());
    return quantized->storage_dtype.get();
  }
  return node;
}

// Bytes of `count` elements of `element`: packed bits, one byte per boolean.
uint64_t storageBytes(const ScalarTypeNode* element, uint64_t count) {
  const ScalarTypeNode* storage = storageNode(element);
  // A boolean storage type takes one byte per element whatever its bit width; other types pack
  // bits and round up, e.g. ten 4-bit elements are 40 bits, 5 bytes, and three are 12 bits, 2
  // bytes.
  if (dynamic_cast<const BoolTypeNode*>(storage) != nullptr) return count;
  const uint64_t bits = detail::checkedMul(storage->bits(), count, "storage size in bits");
  return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

// Raises when the tensor has no element type; elementOf below returns it unchecked, so its callers
// test defined() themselves.
const ScalarTypeNode* tensorElement(const TensorTypeNode* tensor) {
  ORVANE_CHECK(tensor->element_dtype.defined(), "TensorType has no element_dtype");
  return tensor->element_dtype.get();
}

// A tensor type's element type, when it has one.
ScalarType elementOf(const TensorTypeNode* tensor) { return tensor->element_dtype; }

}  // namespace

uint64_t DataType::bits() const { return (*this)->bits(); }

uint64_t DataType::numElements() const { return (*this)->numElements(); }

uint64_t DataType::bytes() const {
  const DataTypeNode* node = operator->();
  if (const auto* tensor = dynamic_cast<const TensorTypeNode*>(node)) {
    const ScalarTypeNode* element = tensorElement(tensor);
    return storageBytes(element, tensor->numElements());
  }
  // A scalar type counts as one element, e.g. fp16 gives 2 bytes.
  return storageBytes(static_cast<const ScalarTypeNode*>(node), 1);
}

// A tensor answers for its element type and yields nothing when it has none; only the two
// normalized node kinds carry a ratio.
Optional<NormratioArray> DataType::getNormratio() const {
  DataTypeNode* node = operator->();
  if (auto* tensor = dynamic_cast<TensorTypeNode*>(node)) {
    ScalarType element = elementOf(tensor);
    return element.defined() ? element.getNormratio() : Optional<NormratioArray>();
  }
  if (auto* normalized = dynamic_cast<NormalizedTypeNode*>(node)) return normalized->normratio;
  if (auto* nq = dynamic_cast<NormalizedQuantizedTypeNode*>(node)) return nq->normratio;
  return Optional<NormratioArray>();
}

namespace {

// Keeps the axis of the ratio being replaced, or -1 when there was none: replacing ratios on axis
// 1 gives new ratios on axis 1.
NormratioArray withAxisOf(const NormratioArray& old, Array<float> ratios) {
  const int64_t axis = old.defined() ? old->axis : -1;
  return NormratioArray(std::move(ratios), axis);
}

}  // namespace

// Returns false when the type carries no normalization ratio, true after a stored change.
bool DataType::setNormratio(Array<float> normratio) {
  DataTypeNode* node = operator->();
  if (auto* tensor = dynamic_cast<TensorTypeNode*>(node)) {
    ScalarType element = elementOf(tensor);
    return element.defined() && element.setNormratio(std::move(normratio));
  }
  if (auto* normalized = dynamic_cast<NormalizedTypeNode*>(node)) {
    normalized->normratio = withAxisOf(normalized->normratio, std::move(normratio));
    CountEdit();
    return true;
  }
  if (auto* nq = dynamic_cast<NormalizedQuantizedTypeNode*>(node)) {
    nq->normratio = withAxisOf(nq->normratio, std::move(normratio));
    CountEdit();
    return true;
  }
  return false;
}

Optional<QuantizedScaleArray> DataType::getScale() const {
  DataTypeNode* node = operator->();
  if (auto* tensor = dynamic_cast<TensorTypeNode*>(node)) {
    ScalarType element = elementOf(tensor);
    return element.defined() ? element.getScale() : Optional<QuantizedScaleArray>();
  }
  if (auto* quantized = dynamic_cast<QuantizedTypeNode*>(node)) return quantized->scale;
  return Optional<QuantizedScaleArray>();
}

bool DataType::setScale(QuantizedScaleArray scale) {
  DataTypeNode* node = operator->();
  if (auto* tensor = dynamic_cast<TensorTypeNode*>(node)) {
    ScalarType element = elementOf(tensor);
    return element.defined() && element.setScale(std::move(scale));
  }
  if (auto* quantized = dynamic_cast<QuantizedTypeNode*>(node)) {
    // An empty handle is refused here, unlike zero points below, which accept one.
    ORVANE_CHECK(scale.defined(), "setScale: empty QuantizedScaleArray handle");
    quantized->scale = std::move(scale);
    CountEdit();
    return true;
  }
  return false;
}

Optional<Array<int64_t>> DataType::getZeroPoints() const {
  DataTypeNode* node = operator->();
  if (auto* tensor = dynamic_cast<TensorTypeNode*>(node)) {
    ScalarType element = elementOf(tensor);
    return element.defined() ? element.getZeroPoints() : Optional<Array<int64_t>>();
  }
  if (auto* quantized = dynamic_cast<QuantizedTypeNode*>(node)) {
    // An unset zero-point list comes back as a default-constructed Array instead of an empty
    // Optional; setZeroPoints stores the same in place of an empty handle.
    return quantized->zero_points.defined() ? quantized->zero_points : Array<int64_t>();
  }
  return Optional<Array<int64_t>>();
}

bool DataType::setZeroPoints(Array<int64_t> zero_points) {
  DataTypeNode* node = operator->();
  if (auto* tensor = dynamic_cast<TensorTypeNode*>(node)) {
    ScalarType element = elementOf(tensor);
    return element.defined() && element.setZeroPoints(std::move(zero_points));
  }
  if (auto* quantized = dynamic_cast<QuantizedTypeNode*>(node)) {
    quantized->zero_points = zero_points.defined() ? std::move(zero_points) : Array<int64_t>();
    CountEdit();
    return true;
  }
  return false;
}

// Finds the scalar type whose bits are stored: the element's for a tensor, storage_dtype for a
// quantized type, and the type itself otherwise.
ScalarType DataType::getStorageType() const {
  DataTypeNode* node = operator->();
  if (auto* tensor = dynamic_cast<TensorTypeNode*>(node)) {
    // Called only for its check, so a tensor without element type raises here.
    tensorElement(tensor);
    return tensor->element_dtype.getStorageType();
  }
  if (auto* quantized = dynamic_cast<BaseQuantizedTypeNode*>(node)) return quantized->storage_dtype;
  return Downcast<ScalarType>(*this);
}

// On a tensor the type must be a plain scalar: a quantized element takes it as storage_dtype,
// counting the edit in the nested call, and any other element is replaced; e.g. sint8 on an fp32
// tensor makes the elements sint8.
void DataType::setStorageType(ScalarType type) {
  DataTypeNode* node = operator->();
  if (auto* tensor = dynamic_cast<TensorTypeNode*>(node)) {
    detail::checkPlainScalar(type, "storage type");
    ScalarType& element = tensor->element_dtype;
    if (element.isInstance<BaseQuantizedTypeNode>()) {
      element.setStorageType(std::move(type));
    } else {
      element = std::move(type);
      CountEdit();
    }
    return;
  }
  if (auto* quantized = dynamic_cast<BaseQuantizedTypeNode*>(node)) {
    detail::checkPlainScalar(type, "storage_dtype");
    quantized->storage_dtype = std::move(type);
    CountEdit();
    return;
  }
  // A plain scalar is its own storage type, so only an equal type is accepted, and nothing
  // changes.
  ORVANE_CHECK(type.defined(), "setStorageType: empty ScalarType handle");
  const ScalarType self = Downcast<ScalarType>(*this);
  ORVANE_CHECK(self.sameType(type),
               "{} is its own storage type and cannot be set to {}; set it on a tensor or "
               "quantized type instead",
               self.toString(), type.toString());
}

// ---------------------------------------------------------------------------
// ScalarType

namespace {

const FloatTypeNode* asFloat(const ScalarTypeNode* node) {
  return dynamic_cast<const FloatTypeNode*>(node);
}

bool hasSemantics(const ScalarTypeNode* node, const FloatType::Semantics& semantics) {
  const FloatTypeNode* f = asFloat(node);
  return f != nullptr && f->semantics == semantics;
}

}  // namespace

bool ScalarType::isSigned() const {
  const auto* integer = dynamic_cast<const IntegerTypeNode*>(operator->());
  return integer != nullptr && integer->sign;
}

// Matches only integers of the given sign and width, e.g. isSInt(8) for sint8 but not for uint8 or
// sint16.
bool ScalarType::isSInt(uint64_t n) const {
  const auto* integer = dynamic_cast<const IntegerTypeNode*>(operator->());
  return integer != nullptr && integer->sign && integer->bits() == n;
}

bool ScalarType::isUInt(uint64_t n) const {
  const auto* integer = dynamic_cast<const IntegerTypeNode*>(operator->());
  return integer != nullptr && !integer->sign && integer->bits() == n;
}

bool ScalarType::isBool() const { return dynamic_cast<const BoolTypeNode*>(operator->()) != nullptr; }

// Each check compares all four semantic fields, so a FloatType built with the same numbers as a
// named format counts as that format.
bool ScalarType::isBF16() const { return hasSemantics(operator->(), FloatType::kBF16); }
bool ScalarType::isFPE7M8() const { return hasSemantics(operator->(), FloatType::kFPE7M8); }
bool ScalarType::isFPE6M9() const { return hasSemantics(operator->(), FloatType::kFPE6M9); }
bool ScalarType::isFP16() const { return hasSemantics(operator->(), FloatType::kFP16); }
bool ScalarType::isFP32() const { return hasSemantics(operator->(), FloatType::kFP32); }
bool ScalarType::isFP64() const { return hasSemantics(operator->(), FloatType::kFP64); }
bool ScalarType::isTF32() const { return hasSemantics(operator->(), FloatType::kTF32); }

// Equal when both handles share a node; otherwise the type keys must match, booleans are then
// equal, integers compare sign and width, floats their semantics, and every other kind is unequal.
bool ScalarType::sameType(const ScalarType& other) const {
  const ScalarTypeNode* lhs = operator->();
  const ScalarTypeNode* rhs = other.operator->();
  if (lhs == rhs) return true;
  if (lhs->typeKey() != rhs->typeKey()) return false;
  if (dynamic_cast<const BoolTypeNode*>(lhs) != nullptr) return true;
  if (const auto* a = dynamic_cast<const IntegerTypeNode*>(lhs)) {
    // Equal type keys let rhs be read as the same node class as lhs.
    const auto* b = static_cast<const IntegerTypeNode*>(rhs);
    return a->sign == b->sign && a->width == b->width;
  }
  if (const auto* a = asFloat(lhs)) return a->semantics == asFloat(rhs)->semantics;
  return false;
}

// ---------------------------------------------------------------------------
// BoolType, IntegerType, FloatType

BoolType BoolType::Create() { return MakeHandle<BoolType>(); }

// Widths outside 1 to kMaxBits raise, so 0 and negative widths never make an IntegerType through
// the constructor.
void detail::checkNode(const IntegerTypeNode& node) {
  constexpr int64_t kMaxBits = IntegerType::kMaxBits;
  const int64_t bits = node.width;
  ORVANE_CHECK(bits >= 1 && bits <= kMaxBits, "IntegerType bits must be in [1, {}], got {}",
               kMaxBits, bits);
}

IntegerType::IntegerType(bool sign, int bits) : IntegerType(MakeHandle<IntegerType>()) {
  IntegerTypeNode* node = get();
  node->sign = sign;
  node->width = bits;
  detail::checkNode(*node);
}

namespace {

IntegerType makeInteger(bool sign, uint64_t n) {
  // The range is checked before n is narrowed to int, so an n like 2^32 + 8 raises rather than
  // wrapping to 8.
  ORVANE_CHECK(n >= 1 && n <= static_cast<uint64_t>(IntegerType::kMaxBits),
               "IntegerType bits must be in [1, {}], got {}", IntegerType::kMaxBits, n);
  return IntegerType(sign, static_cast<int>(n));
}

}  // namespace

IntegerType IntegerType::SInt(uint64_t n) { return makeInteger(true, n); }
IntegerType IntegerType::UInt(uint64_t n) { return makeInteger(false, n); }

bool FloatType::Semantics::operator==(const Semantics& other) const {
  return emax == other.emax && emin == other.emin && precision == other.precision &&
         bits == other.bits;
}

// Checks each field fits an int, emin <= emax, and 1 <= precision < bits: precision 24 with bits
// 32 passes, precision 32 with bits 32 or emin above emax raises.
void detail::checkNode(const FloatTypeNode& node) {
  const FloatType::Semantics& s = node.semantics;
  // The fields as the constructor's ints stored them (a negative precision
  // or width reads back as itself).
  const int64_t emax = s.emax, emin = s.emin;
  const auto precision = static_cast<int64_t>(s.precision), bits = static_cast<int64_t>(s.bits);
  const auto fitsInt = [](int64_t v) {
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
  };
  ORVANE_CHECK(fitsInt(emax) && fitsInt(emin) && fitsInt(precision) && fitsInt(bits),
               "FloatType takes emax, emin, precision and bits as int, got {}, {}, {} and {}",
               s.emax, s.emin, s.precision, s.bits);
  ORVANE_CHECK(emin <= emax, "FloatType needs emin <= emax, got emax {} and emin {}", emax, emin);
  ORVANE_CHECK(precision >= 1 && bits > precision,
               "FloatType needs 1 <= precision < bits, got precision {} and bits {}", precision,
               bits);
}

FloatType::FloatType(int emax, int emin, int precision, int bits)
    : FloatType(MakeHandle<FloatType>()) {
  FloatTypeNode* node = get();
  node->semantics = Semantics{emax, emin, static_cast<uint64_t>(precision),
                              static_cast<uint64_t>(bits)};
  detail::checkNode(*node);
}

FloatType::Semantics FloatType::semantics() const { return (*this)->semantics; }

namespace {

// Sets the semantics directly without checkNode; only the predefined formats come through it.
FloatType makeFloat(const FloatType::Semantics& semantics) {
  FloatType type = MakeHandle<FloatType>();
  type.get()->semantics = semantics;
  return type;
}

}  // namespace

FloatType FloatType::BF16() { return makeFloat(kBF16); }
FloatType FloatType::FPE7M8() { return makeFloat(kFPE7M8); }
FloatType FloatType::FPE6M9() { return makeFloat(kFPE6M9); }
FloatType FloatType::FP16() { return makeFloat(kFP16); }
FloatType FloatType::FP32() { return makeFloat(kFP32); }
FloatType FloatType::FP64() { return makeFloat(kFP64); }
FloatType FloatType::TF32() { return makeFloat(kTF32); }

}  // namespace zemi
}  // namespace orvane
