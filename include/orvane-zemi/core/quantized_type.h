// Quantized element types: how tensor elements are stored after quantization.
// storage_dtype is the type the data is stored in, expressed_dtype the type it
// stands for; both are plain scalar types (not quantized ones).
#pragma once

#include <cstdint>
#include <string>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/core/data_type.h"
#include "orvane-zemi/core/distribution.h"

namespace orvane {
namespace zemi {

// A reduce level: the quantized types compare both scalar types first.
class BaseQuantizedTypeNode : public ReflectedLevelBase<BaseQuantizedTypeNode, ScalarTypeNode> {
 public:
  ScalarType storage_dtype;
  ScalarType expressed_dtype;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("storage_dtype", &BaseQuantizedTypeNode::storage_dtype),
                      Attr("expressed_dtype", &BaseQuantizedTypeNode::expressed_dtype));

  // The storage type's width; Error when no storage type is set.
  uint64_t bits() const override;

 protected:
  BaseQuantizedTypeNode() = default;
  BaseQuantizedTypeNode(const BaseQuantizedTypeNode&) = default;
  std::string dtypesText() const;
};

class CalibratedTypeNode : public ReflectedNodeBase<CalibratedTypeNode, BaseQuantizedTypeNode> {
 public:
  Array<float> min;
  Array<float> max;
  Array<float> sat;

  static constexpr auto kAttrs = std::make_tuple(Attr("min", &CalibratedTypeNode::min),
                                                 Attr("max", &CalibratedTypeNode::max),
                                                 Attr("sat", &CalibratedTypeNode::sat));

  std::string toText() const override;
};

class NormalizedTypeNode : public ReflectedNodeBase<NormalizedTypeNode, BaseQuantizedTypeNode> {
 public:
  NormratioArray normratio;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("normratio", &NormalizedTypeNode::normratio));

  std::string toText() const override;
};

class QuantizedTypeNode : public ReflectedNodeBase<QuantizedTypeNode, BaseQuantizedTypeNode> {
 public:
  QuantizedScaleArray scale;
  Array<int64_t> zero_points;

  static constexpr auto kAttrs = std::make_tuple(
      Attr("scale", &QuantizedTypeNode::scale), Attr("zero_points", &QuantizedTypeNode::zero_points));

  std::string toText() const override;
};

// A quantized type whose data is also normalized. It is a quantized type, not
// a normalized one.
class NormalizedQuantizedTypeNode
    : public ReflectedNodeBase<NormalizedQuantizedTypeNode, QuantizedTypeNode> {
 public:
  NormratioArray normratio;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("normratio", &NormalizedQuantizedTypeNode::normratio));

  std::string toText() const override;
};

class BaseQuantizedType : public VirtualBase<BaseQuantizedType, ScalarType, BaseQuantizedTypeNode> {
 public:
  using VirtualBase::VirtualBase;
  BaseQuantizedType() noexcept = default;
};

class CalibratedType : public HandleBase<CalibratedType, BaseQuantizedType, CalibratedTypeNode> {
 public:
  using HandleBase::HandleBase;
  CalibratedType() noexcept = default;  // empty handle
  // One statistic each.
  CalibratedType(float min, float max, float sat, ScalarType storage_dtype,
                 ScalarType expressed_dtype = FloatType::FP32());
  // Per-channel statistics; the three arrays must have the same length.
  CalibratedType(Array<float> min, Array<float> max, Array<float> sat, ScalarType storage_dtype,
                 ScalarType expressed_dtype = FloatType::FP32());
};

class NormalizedType : public HandleBase<NormalizedType, BaseQuantizedType, NormalizedTypeNode> {
 public:
  using HandleBase::HandleBase;
  NormalizedType() noexcept = default;  // empty handle
  NormalizedType(Array<float> normratio, ScalarType storage_dtype,
                 ScalarType expressed_dtype = FloatType::FP32());
  // Takes over `normratio` as it is (axis included).
  NormalizedType(NormratioArray normratio, ScalarType storage_dtype, ScalarType expressed_dtype);
};

class QuantizedType : public HandleBase<QuantizedType, BaseQuantizedType, QuantizedTypeNode> {
 public:
  using HandleBase::HandleBase;
  QuantizedType() noexcept = default;  // empty handle
  // Without zero points (an empty array).
  QuantizedType(QuantizedScaleArray scale, ScalarType storage_dtype,
                ScalarType expressed_dtype = FloatType::FP32());
  QuantizedType(QuantizedScaleArray scale, Array<int64_t> zero_points, ScalarType storage_dtype,
                ScalarType expressed_dtype = FloatType::FP32());
};

class NormalizedQuantizedType
    : public HandleBase<NormalizedQuantizedType, QuantizedType, NormalizedQuantizedTypeNode> {
 public:
  // No constructor of QuantizedType is inherited: they build the base's node.
  NormalizedQuantizedType() noexcept = default;  // empty handle
  NormalizedQuantizedType(Array<float> normratio, QuantizedScaleArray scale,
                          ScalarType storage_dtype, ScalarType expressed_dtype = FloatType::FP32());
  // Ratios and both scalar types from `nomalized`.
  NormalizedQuantizedType(NormalizedType nomalized, QuantizedScaleArray scale);

  // A new normalized type with this type's ratios, storage and expressed types.
  NormalizedType toNormalized() const;
};

// Whether two element types agree up to their quantization parameters: the
// same type, or quantized types of one kind with the same storage and
// expressed types (scales, zero points and ratios may differ).
bool SameUpToQuantization(const ScalarType& a, const ScalarType& b);

}  // namespace zemi
}  // namespace orvane
