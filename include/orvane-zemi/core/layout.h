// Axis names, axis units and layouts.
//
// Text form of a layout, one token per axis:
//   an upper-case letter   an axis                       "N", "C"
//   "*"                    an unnamed axis
//   <n><lower-case letter> a split axis of unit length n  "16c" (n >= 1, no leading zero)
//   <lower-case letter>    a split axis of unit length 0  "c"
// toString() writes the same form, so every accepted text reads back unchanged.
// A named axis appears at most once in a layout; "*" may repeat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/optional.h"
#include "orvane-zemi/core/reflection.h"

namespace orvane {
namespace zemi {

// An upper-case axis, or the unnamed axis "*".
class AxisNameNode : public ReflectedNodeBase<AxisNameNode> {
 public:
  std::string name;

  static constexpr auto kAttrs = std::make_tuple(Attr("name", &AxisNameNode::name));

  // The axis as it stands in a layout text ("C", "*", "16c").
  std::string toText() const override;
};

class AxisName : public HandleBase<AxisName, Handle, AxisNameNode> {
 public:
  using HandleBase::HandleBase;
  AxisName() noexcept = default;  // empty handle
  // `name` is 'A'..'Z' or '*'; Error otherwise.
  explicit AxisName(char name);

  // The one-character name; Error when the node's name is not one character.
  char charName() const;
  // Same kind of axis, same name and (for units) same unit length. Two empty
  // handles are equal; an empty and a defined one are not.
  bool operator==(const AxisName& other) const;
  bool operator!=(const AxisName& other) const { return !(*this == other); }
};

// A lower-case (split) axis with its unit length.
class AxisUnitNode : public ReflectedNodeBase<AxisUnitNode, AxisNameNode> {
 public:
  uint64_t unit = 0;

  static constexpr auto kAttrs = std::make_tuple(Attr("unit", &AxisUnitNode::unit));

  std::string toText() const override;
};

class AxisUnit : public HandleBase<AxisUnit, AxisName, AxisUnitNode> {
 public:
  // No constructor of AxisName is inherited: they build the base's node.
  AxisUnit() noexcept = default;  // empty handle
  // `name` is 'a'..'z'; Error otherwise.
  explicit AxisUnit(char name, uint64_t unit = 0);

  AxisUnit& setUnit(uint64_t unit);
  uint64_t unit() const;
  bool operator==(const AxisUnit& other) const;
  bool operator!=(const AxisUnit& other) const { return !(*this == other); }
};

class LayoutNode : public ReflectedNodeBase<LayoutNode> {
 public:
  Array<AxisName> axis_names;

  static constexpr auto kAttrs = std::make_tuple(Attr("axis_names", &LayoutNode::axis_names));

  std::string toText() const override;
};

class Layout : public HandleBase<Layout, Handle, LayoutNode> {
 public:
  // Most layouts a tensor type can have; guards against runaway sizes.
  static constexpr int64_t kMaxAxes = 1 << 16;

  using HandleBase::HandleBase;
  Layout() noexcept = default;  // empty handle
  // Each axis must be defined, well named and not repeat a named axis.
  explicit Layout(Array<AxisName> axis);
  // Parses the text form (see the top of this file); Error on a malformed text.
  explicit Layout(std::string_view layout);
  explicit Layout(const std::string& layout) : Layout(std::string_view(layout)) {}
  explicit Layout(const char* layout) : Layout(std::string_view(layout)) {}

  // `size` unnamed axes (size >= 0).
  static Layout Default(int64_t size = 0);
  static Layout NHWC();
  static Layout NCHW();
  static Layout HWIO();
  static Layout OIHW();

  bool has(char c) const;
  // The axis named `c` (the first unnamed axis for '*'); empty when absent.
  Optional<AxisName> get(char c) const;

  // Append an upper-case axis; Error when the layout already has it.
  Layout& N();
  Layout& H();
  Layout& W();
  Layout& D();
  Layout& C();
  Layout& I();
  Layout& O();
  // Append `num` unnamed axes.
  Layout& X(uint32_t num = 1);
  // Append a split axis of unit length `unit` (>= 0).
  Layout& n(int64_t unit);
  Layout& h(int64_t unit);
  Layout& w(int64_t unit);
  Layout& d(int64_t unit);
  Layout& c(int64_t unit);
  Layout& i(int64_t unit);
  Layout& o(int64_t unit);
  // Unit length of the split axis; 0 when the layout has no such axis.
  uint64_t n() const;
  uint64_t h() const;
  uint64_t w() const;
  uint64_t d() const;
  uint64_t c() const;
  uint64_t i() const;
  uint64_t o() const;

  // True when every axis is unnamed (also for a layout without axes).
  bool isDefault() const;
  uint64_t numAxis() const;
  // Position of the axis named `c` (the first unnamed one for '*'); Error when absent.
  uint64_t getIndexOf(char c) const;
  // Indexes below may count from the end: -numAxis() <= index < numAxis().
  char getAxisCharName(int64_t index) const;
  AxisName operator[](int64_t index) const;
  Layout& swapAxis(int64_t left_index, int64_t right_index);
  // Inserts before position `index`: -numAxis() <= index <= numAxis().
  Layout& insertAxis(int64_t index, AxisName axis_name);
  Layout& eraseAxis(int64_t index);

  // 'A'..'Z'.
  static bool CheckAxisNameUpper(char c);
  std::string toString() const;

  // Unit length of the split axis named `c` ('a'..'z'); 0 when absent.
  uint64_t unitOf(char c) const;

 private:
  Layout& addUpper(char c);
  Layout& addUnit(char c, int64_t unit);
};

}  // namespace zemi
}  // namespace orvane
