// Data types: the abstract base, scalar types (boolean, integer, floating
// point). Tensor types are in tensor_type.h, quantized types in quantized_type.h.
//
// Sizes: bits() is the width of one element (of all elements for a tensor
// type); bytes() is the storage the type takes, ceil(bits / 8), except that a
// boolean takes one byte per element although its bits() is 0.
#pragma once

#include <cstdint>
#include <string>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/core/distribution.h"
#include "orvane-zemi/core/reflection.h"

namespace orvane {
namespace zemi {

class ScalarType;

// ---------------------------------------------------------------------------
// Nodes

// DataTypeNode and ScalarTypeNode are reduce levels: a direct child's
// reduceBase offers DataTypeNode, then ScalarTypeNode, to the hook.
class DataTypeNode : public ReflectedLevelBase<DataTypeNode> {
 public:
  // The key function: the vtable and type information live in this library.
  ~DataTypeNode() override;

  // Bit width of the type (0 for a boolean).
  virtual uint64_t bits() const = 0;
  // Number of elements the type describes (1 for a scalar type).
  virtual uint64_t numElements() const = 0;

 protected:
  DataTypeNode() = default;
  DataTypeNode(const DataTypeNode&) = default;
};

class ScalarTypeNode : public ReflectedLevelBase<ScalarTypeNode, DataTypeNode> {
 public:
  ~ScalarTypeNode() override;
  uint64_t numElements() const override { return 1; }

 protected:
  ScalarTypeNode() = default;
  ScalarTypeNode(const ScalarTypeNode&) = default;
};

class BoolTypeNode : public ReflectedNodeBase<BoolTypeNode, ScalarTypeNode> {
 public:
  // A boolean has no bit width of its own; storage sizes count one byte per element.
  uint64_t bits() const override { return 0; }
  std::string toText() const override;
};

class IntegerTypeNode : public ReflectedNodeBase<IntegerTypeNode, ScalarTypeNode> {
 public:
  bool sign = false;
  int64_t width = 0;  // bit count

  static constexpr auto kAttrs = std::make_tuple(Attr("sign", &IntegerTypeNode::sign),
                                                 Attr("bits", &IntegerTypeNode::width));

  uint64_t bits() const override { return width < 0 ? 0 : static_cast<uint64_t>(width); }
  std::string toText() const override;
};

// ---------------------------------------------------------------------------
// Edits in place

// How many edits in place the process has seen of networks and of what they
// hold: a network's operations (added, inserted, removed, replaced) and its
// own fields; an operation's inputs, outputs, attributes, id, name, tags or
// compile target; a value's type, id, name or memory type (or its address);
// a tensor type's shape, element, storage, layout or merged-axis
// distributions; a quantized type's scales, zero points or normalisation
// ratios (and their axes). Equal counts: no such edit between the two reads.
// Parameter data written into a Params is no such edit. The IR library's
// editors call CountEdit, so a binding never needs to. A network or view
// skips checking its declared types again while the count stands
// (NetworkBase::checkTypesIfEdited), and a session brings its steps up to
// the network only when it moved.
uint64_t EditCount();
void CountEdit();

// While one lives, the CountEdit calls of its thread count nothing. Type
// inference builds its types through the editors in place (a copy's element
// type, a cloned layout's axes): no edit of anything a network holds, so a
// check that runs it would otherwise never stand.
class UncountedEdits {
 public:
  UncountedEdits();
  ~UncountedEdits();
  UncountedEdits(const UncountedEdits&) = delete;
  UncountedEdits& operator=(const UncountedEdits&) = delete;
};

// ---------------------------------------------------------------------------
// Handles

class DataType : public VirtualBase<DataType, Handle, DataTypeNode> {
 public:
  using VirtualBase::VirtualBase;
  DataType() noexcept = default;

  uint64_t bits() const;
  // Storage in bytes; a tensor type's covers the whole tensor.
  uint64_t bytes() const;
  uint64_t numElements() const;

  // The accessors below act on a quantized or normalized type's own fields and,
  // on a tensor type, on its element type. A getter answers nothing (an empty
  // Optional) where the type holds no such field; a setter returns false there.
  Optional<NormratioArray> getNormratio() const;
  // Keeps the axis of the ratios already held.
  bool setNormratio(Array<float> normratio);
  Optional<QuantizedScaleArray> getScale() const;
  bool setScale(QuantizedScaleArray scale);
  // Zero points never set read as an empty array.
  Optional<Array<int64_t>> getZeroPoints() const;
  bool setZeroPoints(Array<int64_t> zero_points);

  // A plain scalar type is its own storage type; a quantized type's is its
  // storage_dtype; a tensor type's is that of its element type.
  ScalarType getStorageType() const;
  // On a quantized type sets storage_dtype; on a tensor type sets it on the
  // element type (a plain element type is replaced). A plain scalar type is
  // its own storage type: only an equal type is accepted (Error otherwise), so
  // a node that other types share is never rewritten.
  void setStorageType(ScalarType type);
};

class ScalarType : public VirtualBase<ScalarType, DataType, ScalarTypeNode> {
 public:
  using VirtualBase::VirtualBase;
  ScalarType() noexcept = default;

  // A signed integer type.
  bool isSigned() const;
  bool isSInt(uint64_t n) const;
  bool isUInt(uint64_t n) const;
  bool isSInt8() const { return isSInt(8); }
  bool isUInt8() const { return isUInt(8); }
  bool isSInt16() const { return isSInt(16); }
  bool isUInt16() const { return isUInt(16); }
  bool isSInt32() const { return isSInt(32); }
  bool isUInt32() const { return isUInt(32); }
  bool isSInt64() const { return isSInt(64); }
  bool isUInt64() const { return isUInt(64); }
  bool isBool() const;
  // Floating-point formats, told by their semantics.
  bool isBF16() const;
  bool isFPE7M8() const;
  bool isFPE6M9() const;
  bool isFP16() const;
  bool isFP32() const;
  bool isFP64() const;
  bool isTF32() const;

  // Same kind of scalar type with the same parameters (quantized types: the
  // same node).
  bool sameType(const ScalarType& other) const;
};

class BoolType : public HandleBase<BoolType, ScalarType, BoolTypeNode> {
 public:
  using HandleBase::HandleBase;
  BoolType() noexcept = default;  // empty handle
  // A new boolean type node.
  static BoolType Create();
};

class IntegerType : public HandleBase<IntegerType, ScalarType, IntegerTypeNode> {
 public:
  // Widest integer type.
  static constexpr int64_t kMaxBits = 64;

  using HandleBase::HandleBase;
  IntegerType() noexcept = default;  // empty handle
  // 1 <= bits <= 64; Error otherwise.
  IntegerType(bool sign, int bits);

  static IntegerType SInt(uint64_t n);
  static IntegerType UInt(uint64_t n);
  static IntegerType SInt8() { return SInt(8); }
  static IntegerType UInt8() { return UInt(8); }
  static IntegerType SInt16() { return SInt(16); }
  static IntegerType UInt16() { return UInt(16); }
  static IntegerType SInt32() { return SInt(32); }
  static IntegerType UInt32() { return UInt(32); }
  static IntegerType SInt64() { return SInt(64); }
  static IntegerType UInt64() { return UInt(64); }

  bool sign() const { return (*this)->sign; }
};

class FloatTypeNode;

class FloatType : public HandleBase<FloatType, ScalarType, FloatTypeNode> {
 public:
  // A floating-point format: largest and smallest normal exponent, precision
  // of the significand in bits (the implicit bit included) and total width.
  struct Semantics {
    int64_t emax;
    int64_t emin;
    uint64_t precision;
    uint64_t bits;

    bool operator==(const Semantics& other) const;
    bool operator!=(const Semantics& other) const { return !(*this == other); }
  };

  static constexpr Semantics kBF16{127, -126, 8, 16};
  static constexpr Semantics kFPE7M8{63, -62, 9, 16};
  static constexpr Semantics kFPE6M9{31, -30, 10, 16};
  static constexpr Semantics kFP16{15, -14, 11, 16};
  static constexpr Semantics kFP32{127, -126, 24, 32};
  static constexpr Semantics kFP64{1023, -1022, 53, 64};
  // TF32 keeps FP32's exponent and storage width with a 10-bit mantissa.
  static constexpr Semantics kTF32{127, -126, 11, 32};

  using HandleBase::HandleBase;
  FloatType() noexcept = default;  // empty handle
  // Error unless emin <= emax, precision >= 1 and bits > precision.
  FloatType(int emax, int emin, int precision, int bits);

  Semantics semantics() const;

  static FloatType BF16();
  static FloatType FPE7M8();
  static FloatType FPE6M9();
  static FloatType FP16();
  static FloatType FP32();
  static FloatType FP64();
  static FloatType TF32();
};

class FloatTypeNode : public ReflectedNodeBase<FloatTypeNode, ScalarTypeNode> {
 public:
  FloatType::Semantics semantics{0, 0, 0, 0};

  using S = FloatType::Semantics;
  static constexpr auto kAttrs =
      std::make_tuple(NestedAttr("emax", &FloatTypeNode::semantics, &S::emax),
                      NestedAttr("emin", &FloatTypeNode::semantics, &S::emin),
                      NestedAttr("precision", &FloatTypeNode::semantics, &S::precision),
                      NestedAttr("bits", &FloatTypeNode::semantics, &S::bits));

  uint64_t bits() const override { return semantics.bits; }
  std::string toText() const override;
};

}  // namespace zemi
}  // namespace orvane
