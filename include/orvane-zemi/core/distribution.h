// Merged-axis distributions, quantization scales and normalization ratios.
//
// Every array-valued field is changed only through Array's copy-on-write
// members, so a shallow clone never sees the writes made to its original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane-utils/dyadic.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/object.h"
#include "orvane-zemi/core/reflection.h"

namespace orvane {
namespace zemi {

// Most entries a mask or a scale array may be given from a count (element_num,
// n); keeps a mistyped number from exhausting memory.
constexpr int64_t kMaxDistrElements = int64_t(1) << 28;

// ---------------------------------------------------------------------------
// Merged-axis distributions

// What an invalid element of merged axes holds.
enum class DistrUnvalidValue : int32_t {
  ZERO = 0,  // filled with 0
  NONE = 1,  // not present at all
};

// "ZERO" / "NONE"; "DistrUnvalidValue(<n>)" for a value outside the enumeration.
std::string DistrUnvalidValueName(DistrUnvalidValue value);

template <>
struct EnumTable<DistrUnvalidValue> {
  static constexpr EnumEntry kEntries[] = {{0, "ZERO"}, {1, "NONE"}};
};

class MergedAxisDistrNode : public ReflectedNodeBase<MergedAxisDistrNode> {
 public:
  // The indexes of the merged axes.
  Array<int64_t> merged_axis;
  // One entry per merged element; true when the element is valid.
  Array<bool> valid_mask;
  DistrUnvalidValue uvalue = DistrUnvalidValue::ZERO;

  static constexpr auto kAttrs = std::make_tuple(
      Attr("merged_axis", &MergedAxisDistrNode::merged_axis),
      Attr("valid_mask", &MergedAxisDistrNode::valid_mask),
      Attr("uvalue", &MergedAxisDistrNode::uvalue));

  std::string toText() const override;
};

class MergedAxisDistr : public HandleBase<MergedAxisDistr, Handle, MergedAxisDistrNode> {
 public:
  using HandleBase::HandleBase;
  // An empty handle.
  MergedAxisDistr() noexcept = default;
  // `element_num` elements, all valid when `init` is true, all invalid otherwise.
  // Raises Error when element_num is negative.
  explicit MergedAxisDistr(Array<int64_t> merged_axis, int64_t element_num = 0, bool init = true);

  // Replaces the merged axes; the mask stays. Returns this distribution.
  MergedAxisDistr setMergedAxis(Array<int64_t> merged_axis);
  // Appends `element_num` (>= 0) elements of the given validity.
  MergedAxisDistr& append(int64_t element_num, bool valid);
  // Appends the entries of another mask. Returns this distribution.
  MergedAxisDistr append(const Array<bool>& other_valid_mask);
  // Marks [start, end) valid / invalid; 0 <= start <= end <= totalNum().
  MergedAxisDistr& setValid(int64_t start, int64_t end);
  MergedAxisDistr& setUnvalid(int64_t start, int64_t end);
  MergedAxisDistr& setUValue(DistrUnvalidValue uvalue);

  // Maximal runs of equal validity, in order: (start, end, valid), end exclusive.
  std::vector<std::tuple<uint64_t, uint64_t, bool>> allSections() const;
  std::vector<std::pair<uint64_t, uint64_t>> validSections() const;
  std::vector<std::pair<uint64_t, uint64_t>> unvalidSections() const;
  uint64_t totalValidNum() const;
  uint64_t totalUnvalidNum() const;
  uint64_t totalNum() const;
  // 0 <= index < totalNum(); raises Error otherwise.
  bool isValid(int64_t index) const;

 private:
  MergedAxisDistr& mark(int64_t start, int64_t end, bool valid, std::string_view what);
};

// ---------------------------------------------------------------------------
// Normalization ratios

class NormratioArrayNode : public ReflectedNodeBase<NormratioArrayNode> {
 public:
  // Tensor dimension the ratios run along; -1 is the last one.
  int64_t axis = -1;
  Array<float> data;

  static constexpr auto kAttrs = std::make_tuple(Attr("axis", &NormratioArrayNode::axis),
                                                 Attr("data", &NormratioArrayNode::data));

  std::string toText() const override;
};

class NormratioArray : public HandleBase<NormratioArray, Handle, NormratioArrayNode> {
 public:
  using HandleBase::HandleBase;
  // A defined, empty array along the last axis (not an empty handle).
  NormratioArray();
  explicit NormratioArray(Array<float> data, int64_t axis = -1);

  NormratioArray& setAxis(int64_t axis);
  uint64_t size() const;
  bool empty() const;
  // Ratio `index`; -size() <= index < size(), negative counts from the end.
  float at(int64_t index) const;
};

// ---------------------------------------------------------------------------
// Quantization scales

class QuantizedScaleNode : public ReflectedNodeBase<QuantizedScaleNode> {
 public:
  // The floating-point scale before it is adapted to the hardware.
  float origin_scale = 0.0f;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("origin_scale", &QuantizedScaleNode::origin_scale));

  std::string toText() const override;
};

class QuantizedScale : public HandleBase<QuantizedScale, Handle, QuantizedScaleNode> {
 public:
  using HandleBase::HandleBase;
  QuantizedScale() noexcept = default;  // empty handle
  explicit QuantizedScale(float origin_scale);

  float originScale() const;
};

// The hardware form of a scale: m * 2^(-exp), next to the scale it came from.
class ExpQuantizedScaleNode
    : public ReflectedNodeBase<ExpQuantizedScaleNode, QuantizedScaleNode> {
 public:
  int64_t m = 0;
  int64_t exp = 0;

  static constexpr auto kAttrs = std::make_tuple(Attr("m", &ExpQuantizedScaleNode::m),
                                                 Attr("exp", &ExpQuantizedScaleNode::exp));

  std::string toText() const override;
};

class ExpQuantizedScale
    : public HandleBase<ExpQuantizedScale, QuantizedScale, ExpQuantizedScaleNode> {
 public:
  // No constructor of QuantizedScale is inherited: they build the base's node.
  ExpQuantizedScale() noexcept = default;  // empty handle
  ExpQuantizedScale(int64_t m, int64_t exp, float origin_scale);

  // m * 2^(-exp).
  double value() const;
};

class QuantizedScaleArrayNode : public ReflectedNodeBase<QuantizedScaleArrayNode> {
 public:
  int64_t axis = -1;
  Array<float> origin_scale;

  static constexpr auto kAttrs =
      std::make_tuple(Attr("axis", &QuantizedScaleArrayNode::axis),
                      Attr("origin_scale", &QuantizedScaleArrayNode::origin_scale));

  std::string toText() const override;
};

class QuantizedScaleArray
    : public HandleBase<QuantizedScaleArray, Handle, QuantizedScaleArrayNode> {
 public:
  using HandleBase::HandleBase;
  // A defined, empty array along the last axis (not an empty handle).
  QuantizedScaleArray();
  explicit QuantizedScaleArray(Array<float> origin_scale, int64_t axis = -1);
  // lhs followed by rhs; two non-empty inputs must run along the same axis
  // (Error otherwise), an empty one takes the other's axis. Two exponent-form
  // inputs give an exponent-form node.
  QuantizedScaleArray(QuantizedScaleArray lhs, QuantizedScaleArray rhs);
  // n copies of val's origin scale, along the last axis.
  QuantizedScaleArray(uint64_t n, const QuantizedScale& val);

  uint64_t size() const;
  bool empty() const;
  // Element `index` (-size() <= index < size(), negative counts from the end):
  // an ExpQuantizedScale node when this is an exponent-form array.
  QuantizedScale operator[](int64_t index) const;
  QuantizedScale front() const;
  QuantizedScale back() const;
  // Elements begin, begin+stride, ... before end, as an array of the same kind
  // and axis. begin and end may count from the end (as Python slices);
  // after that 0 <= begin <= end <= size() and stride >= 1, else Error.
  QuantizedScaleArray split(int64_t begin, int64_t end, int64_t stride = 1) const;
  QuantizedScaleArray& setAxis(int64_t axis);
};

class ExpQuantizedScaleArrayNode
    : public ReflectedNodeBase<ExpQuantizedScaleArrayNode, QuantizedScaleArrayNode> {
 public:
  Array<int64_t> m;
  Array<int64_t> exp;

  static constexpr auto kAttrs = std::make_tuple(Attr("m", &ExpQuantizedScaleArrayNode::m),
                                                 Attr("exp", &ExpQuantizedScaleArrayNode::exp));

  std::string toText() const override;
};

class ExpQuantizedScaleArray
    : public HandleBase<ExpQuantizedScaleArray, QuantizedScaleArray, ExpQuantizedScaleArrayNode> {
 public:
  // No constructor of QuantizedScaleArray is inherited: they build the base's node.
  // A defined, empty array along the last axis (not an empty handle).
  ExpQuantizedScaleArray();
  // m, exp and origin_scale must have the same length (Error otherwise).
  ExpQuantizedScaleArray(Array<int64_t> m, Array<int64_t> exp, Array<float> origin_scale,
                         int64_t axis = -1);
  // lhs followed by rhs, axes as above; a plain (not exponent-form) input must
  // be empty, since it has no m and exp to contribute.
  ExpQuantizedScaleArray(QuantizedScaleArray lhs, QuantizedScaleArray rhs);
  // n copies of val, which must be an ExpQuantizedScale.
  ExpQuantizedScaleArray(uint64_t n, const QuantizedScale& val);

  ExpQuantizedScaleArray& setAxis(int64_t axis);
};

// ---------------------------------------------------------------------------
// The scales of an array as every consumer reads them (the steps of a
// quantized value, the requantization scales of an operation): in the
// exponent form, an ExpQuantizedScaleArray with exponents, scale i is
// m[i] * 2^-exp[i]; else it is origin scale i, the 32-bit float it is.

// The node of `scale` when it is in the exponent form; nullptr for a plain
// array, an ExpQuantizedScaleArray without exponents and an empty handle.
const ExpQuantizedScaleArrayNode* ExponentForm(const QuantizedScaleArray& scale);

// The number of scales: the exponents in the exponent form, else the origin
// scales; 0 for an empty handle.
std::size_t ScaleCount(const QuantizedScaleArray& scale);

// The ScaleCount(scale) scales exactly: m and exp as stored in the exponent
// form, else each origin scale (m odd, or 0 for 0); none for an empty handle.
// Scales without a value are an Error, or read as `unreadable` where it is
// given: every scale of an exponent form whose m, exp and origin_scale differ
// in length (the Error of the class's own check: every constructor and file
// makes them agree, a node filled by hand may not), and an origin scale that
// is not a finite number.
std::vector<Dyadic> ExactScales(const QuantizedScaleArray& scale,
                                std::optional<Dyadic> unreadable = std::nullopt);

}  // namespace zemi
}  // namespace orvane
