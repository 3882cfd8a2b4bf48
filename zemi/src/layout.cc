/*
 * Describes tensor layouts as ordered lists of axis handles. An AxisName carries an upper-case
 * letter or '*', and an AxisUnit carries a lower-case letter with a split length, where 0 means no
 * length. A Layout is built from an array, parsed from text such as "NCHW16c", or grown through
 * fluent adders. checkAxes validates it: each axis is defined and named to suit its kind, no
 * lettered axis appears twice, and there are at most kMaxAxes axes. Mutators write through
 * copyOnWrite and then call CountEdit. Readers accept hand-filled nodes, and error messages escape
 * the caller's bytes.
 */
#include "orvane-zemi/core/layout.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "node_checks.h"
#include "orvane-zemi/base/type_name.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/data_type.h"

namespace orvane {
namespace zemi {

namespace {

// Plain ASCII ranges, so the result does not depend on the locale or on whether char is signed.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Text for messages: bytes outside printable ASCII as \xNN, so a report is
// always valid UTF-8 whatever the caller passed.
std::string printable(std::string_view text) {
  // Example: a newline becomes the four characters \x0a, and each byte of a multi-byte UTF-8
  // character is escaped separately.
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(ch);
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

std::string quoted(char c) { return "'" + printable(std::string_view(&c, 1)) + "'"; }

// A null axis array reads as an empty layout.
const std::vector<ObjectRef>& axesOf(const LayoutNode* node) {
  static const std::vector<ObjectRef> kEmpty;
  const auto* array = node->axis_names.get();
  return array != nullptr ? array->data : kEmpty;
}

// The one-character name of an axis node that may have been filled by hand.
char nameOf(const AxisNameNode* node, int64_t position) {
  // Checked because a hand-filled node may hold an empty or longer name, and name[0] is read next.
  ORVANE_CHECK(node->name.size() == 1, "axis {} of the layout has the invalid name \"{}\"",
               position, printable(node->name));
  return node->name[0];
}

// An axis is fit for a layout when it is defined and its name suits its kind.
void checkAxis(const ObjectRef& axis, int64_t position) {
  // An AxisUnit must carry a lower-case letter; any other AxisName must carry an upper-case letter
  // or '*'.
  ORVANE_CHECK(axis.defined(), "axis {} of the layout is an empty AxisName handle", position);
  const auto* node = dynamic_cast<const AxisNameNode*>(axis.get());
  ORVANE_CHECK(node != nullptr, "axis {} of the layout is a {}, not an AxisName", position,
               axis.get()->typeKey());
  const char c = nameOf(node, position);
  if (dynamic_cast<const AxisUnitNode*>(node) != nullptr) {
    ORVANE_CHECK(isLower(c), "axis {} of the layout is an AxisUnit named {}, not a lower-case letter",
                 position, quoted(c));
  } else {
    ORVANE_CHECK(isUpper(c) || c == '*',
                 "axis {} of the layout is an AxisName named {}, not an upper-case letter or '*'",
                 position, quoted(c));
  }
}

// Concatenates each axis's own text, e.g. N, H and a unit-4 c give "NH4c". A null entry shows as
// "?".
std::string textOf(const std::vector<ObjectRef>& axes) {
  std::string text;
  for (const ObjectRef& axis : axes) text += axis.get() != nullptr ? axis.get()->toText() : "?";
  return text;
}

// Position of the axis named `c` (first unnamed one for '*'), or -1.
int64_t find(const std::vector<ObjectRef>& axes, char c) {
  // A linear scan that returns the first match, so for '*' it finds the first default axis.
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto* node = static_cast<const AxisNameNode*>(axes[i].get());
    if (node != nullptr && node->name.size() == 1 && node->name[0] == c) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

// '*' is exempt, because any number of default axes may appear.
void checkNotPresent(const std::vector<ObjectRef>& axes, char c) {
  ORVANE_CHECK(c == '*' || find(axes, c) < 0, "layout {} already has the axis {}",
               printable(textOf(axes)), quoted(c));
}

// Checking `more` alone first keeps a huge request from wrapping the sum around and passing the
// second check.
void checkRoom(std::size_t have, uint64_t more) {
  ORVANE_CHECK(more <= static_cast<uint64_t>(Layout::kMaxAxes) &&
                   have + more <= static_cast<uint64_t>(Layout::kMaxAxes),
               "a layout holds at most {} axes ({} + {} requested)", Layout::kMaxAxes, have,
               more);
}

// Checks a whole list of axes: each fit, no named axis twice.
void checkAxes(const std::vector<ObjectRef>& axes) {
  // Each axis is checked before its name[0] is read.
  checkRoom(0, axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    checkAxis(axes[i], static_cast<int64_t>(i));
    const char c = static_cast<const AxisNameNode*>(axes[i].get())->name[0];
    // find returns the first match, so a repeat shows up as an earlier index: in "NCN", position 2
    // finds 0 and fails.
    ORVANE_CHECK(c == '*' || find(axes, c) == static_cast<int64_t>(i),
                 "layout {} has the axis {} twice", printable(textOf(axes)), quoted(c));
  }
}

// An index into `n` axes; negative counts from the end.
std::size_t position(int64_t index, std::size_t n, std::string_view what) {
  // Example: with n = 4, index -1 maps to 3, and index 4 or -5 fails.
  const auto size = static_cast<int64_t>(n);
  ORVANE_CHECK(-size <= index && index < size, "Layout::{}: index {} out of bounds {}", what, index,
               size);
  return static_cast<std::size_t>(index < 0 ? index + size : index);
}

}  // namespace

// ---------------------------------------------------------------------------
// AxisName, AxisUnit

std::string AxisNameNode::toText() const { return name; }

// Unit 0 prints the bare letter; unit 16 on 'c' prints "16c".
std::string AxisUnitNode::toText() const {
  return unit == 0 ? name : fmt::format("{}{}", unit, name);
}

void detail::checkNode(const AxisNameNode& node) {
  ORVANE_CHECK(node.name.size() == 1, "AxisName: the name of an axis is one character, got \"{}\"",
               printable(node.name));
  const char name = node.name[0];
  ORVANE_CHECK(isUpper(name) || name == '*',
               "AxisName: the name of an axis is an upper-case letter or '*', got {}",
               quoted(name));
}

void detail::checkNode(const AxisUnitNode& node) {
  ORVANE_CHECK(node.name.size() == 1,
               "AxisUnit: the name of a split axis is one character, got \"{}\"",
               printable(node.name));
  const char name = node.name[0];
  ORVANE_CHECK(isLower(name), "AxisUnit: the name of a split axis is a lower-case letter, got {}",
               quoted(name));
}

// The name is validated after it is stored, so a bad character throws with the node already held
// by the handle.
AxisName::AxisName(char name) {
  auto* node = new AxisNameNode();
  reset(node);
  node->name = std::string(1, name);
  detail::checkNode(*node);
}

char AxisName::charName() const { return nameOf(operator->(), 0); }

// The type keys must match, so an AxisName never equals an AxisUnit with the same letter. When
// both are units, their lengths must also match.
bool AxisName::operator==(const AxisName& other) const {
  if (same_as(other)) return true;
  if (!defined() || !other.defined()) return false;
  const AxisNameNode* lhs = get();
  const AxisNameNode* rhs = other.get();
  if (lhs->typeKey() != rhs->typeKey() || lhs->name != rhs->name) return false;
  const auto* lhs_unit = dynamic_cast<const AxisUnitNode*>(lhs);
  const auto* rhs_unit = dynamic_cast<const AxisUnitNode*>(rhs);
  return lhs_unit == nullptr || lhs_unit->unit == rhs_unit->unit;
}

AxisUnit::AxisUnit(char name, uint64_t unit) {
  auto* node = new AxisUnitNode();
  reset(node);
  node->name = std::string(1, name);
  node->unit = unit;
  detail::checkNode(*node);
}

AxisUnit& AxisUnit::setUnit(uint64_t unit) {
  operator->()->unit = unit;
  CountEdit();
  return *this;
}

uint64_t AxisUnit::unit() const { return operator->()->unit; }

// Compares through AxisName's operator, which already compares the unit lengths.
bool AxisUnit::operator==(const AxisUnit& other) const {
  return static_cast<const AxisName&>(*this) == static_cast<const AxisName&>(other);
}

// ---------------------------------------------------------------------------
// Layout

std::string LayoutNode::toText() const { return textOf(axesOf(this)); }

void detail::checkNode(const LayoutNode& node) { checkAxes(axesOf(&node)); }

Layout::Layout(Array<AxisName> axis) {
  auto* node = new LayoutNode();
  reset(node);
  // An undefined array keeps the node's default empty array; checkNode then validates every axis.
  if (axis.defined()) node->axis_names = std::move(axis);
  detail::checkNode(*node);
}

// Reads one axis per step: an upper-case letter or '*' becomes an AxisName, a lower-case letter
// becomes an AxisUnit of length 0, and digits followed by a lower-case letter become an AxisUnit
// with that length. "NCHW16c" parses to N, C, H, W and 16c. checkRoom runs before each axis, so
// overlong text stops early.
Layout::Layout(std::string_view layout) {
  std::vector<ObjectRef> axes;
  std::size_t pos = 0;
  while (pos < layout.size()) {
    checkRoom(axes.size(), 1);
    const char c = layout[pos];
    if (isUpper(c) || c == '*') {
      axes.push_back(AxisName(c));
      ++pos;
    } else if (isLower(c)) {
      axes.push_back(AxisUnit(c, 0));
      ++pos;
    } else if (isDigit(c)) {
      const std::size_t start = pos;
      // A leading zero is refused, so both "0c" and "016c" fail.
      ORVANE_CHECK(c != '0',
                   "invalid layout \"{}\": the unit length at position {} is not a positive "
                   "number without leading zeros",
                   printable(layout), start);
      uint64_t unit = 0;
      constexpr auto kMaxUnit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      while (pos < layout.size() && isDigit(layout[pos])) {
        const auto digit = static_cast<uint64_t>(layout[pos] - '0');
        // unit * 10 + digit stays within the int64_t maximum exactly when unit <= (max - digit) /
        // 10, so this check runs before the multiply.
        ORVANE_CHECK(unit <= (kMaxUnit - digit) / 10,
                     "invalid layout \"{}\": the unit length at position {} is too large",
                     printable(layout), start);
        unit = unit * 10 + digit;
        ++pos;
      }
      // Digits must be followed by a lower-case axis: "NC16" and "16C" both fail here.
      ORVANE_CHECK(pos < layout.size() && isLower(layout[pos]),
                   "invalid layout \"{}\": the unit length at position {} is not followed by a "
                   "lower-case axis",
                   printable(layout), start);
      axes.push_back(AxisUnit(layout[pos], unit));
      ++pos;
    } else {
      ORVANE_THROW("invalid layout \"{}\": unexpected character {} at position {}",
                   printable(layout), quoted(c), pos);
    }
  }
  auto* node = new LayoutNode();
  reset(node);
  node->axis_names.copyOnWrite()->data = std::move(axes);
  // The parser does not look for repeats itself; this check rejects text such as "NCN".
  detail::checkNode(*node);
}

Layout Layout::Default(int64_t size) {
  ORVANE_CHECK(size >= 0, "Layout::Default: the number of axes must not be negative, got {}",
               size);
  checkRoom(0, static_cast<uint64_t>(size));
  // A new layout: no edit in place.
  Layout layout = MakeHandle<Layout>();
  // The layout is filled with size '*' axes, and '*' may repeat without limit.
  auto& data = layout->axis_names.copyOnWrite()->data;
  for (int64_t k = 0; k < size; ++k) data.push_back(AxisName('*'));
  return layout;
}

Layout Layout::NHWC() { return Layout("NHWC"); }
Layout Layout::NCHW() { return Layout("NCHW"); }
Layout Layout::HWIO() { return Layout("HWIO"); }
Layout Layout::OIHW() { return Layout("OIHW"); }

bool Layout::has(char c) const { return find(axesOf(operator->()), c) >= 0; }

// An absent axis gives an empty Optional instead of throwing.
Optional<AxisName> Layout::get(char c) const {
  const auto& axes = axesOf(operator->());
  const int64_t index = find(axes, c);
  if (index < 0) return Optional<AxisName>();
  return Optional<AxisName>(UncheckedCast<AxisName>(axes[static_cast<std::size_t>(index)]));
}

// The duplicate and size checks run before the push, so a refused axis leaves the layout
// unchanged.
Layout& Layout::addUpper(char c) {
  LayoutNode* node = operator->();
  const auto& axes = axesOf(node);
  checkNotPresent(axes, c);
  checkRoom(axes.size(), 1);
  node->axis_names.push_back(AxisName(c));
  CountEdit();
  return *this;
}

Layout& Layout::N() { return addUpper('N'); }
Layout& Layout::H() { return addUpper('H'); }
Layout& Layout::W() { return addUpper('W'); }
Layout& Layout::D() { return addUpper('D'); }
Layout& Layout::C() { return addUpper('C'); }
Layout& Layout::I() { return addUpper('I'); }
Layout& Layout::O() { return addUpper('O'); }

// Appends num '*' axes; these are exempt from the duplicate rule.
Layout& Layout::X(uint32_t num) {
  LayoutNode* node = operator->();
  checkRoom(axesOf(node).size(), num);
  auto& data = node->axis_names.copyOnWrite()->data;
  for (uint32_t k = 0; k < num; ++k) data.push_back(AxisName('*'));
  CountEdit();
  return *this;
}

// A negative length is refused before it would be cast to uint64_t.
Layout& Layout::addUnit(char c, int64_t unit) {
  LayoutNode* node = operator->();
  ORVANE_CHECK(unit >= 0, "Layout::{}: the unit length must not be negative, got {}",
               std::string(1, c), unit);
  const auto& axes = axesOf(node);
  checkNotPresent(axes, c);
  checkRoom(axes.size(), 1);
  node->axis_names.push_back(AxisUnit(c, static_cast<uint64_t>(unit)));
  CountEdit();
  return *this;
}

Layout& Layout::n(int64_t unit) { return addUnit('n', unit); }
Layout& Layout::h(int64_t unit) { return addUnit('h', unit); }
Layout& Layout::w(int64_t unit) { return addUnit('w', unit); }
Layout& Layout::d(int64_t unit) { return addUnit('d', unit); }
Layout& Layout::c(int64_t unit) { return addUnit('c', unit); }
Layout& Layout::i(int64_t unit) { return addUnit('i', unit); }
Layout& Layout::o(int64_t unit) { return addUnit('o', unit); }

// Returns 0 both for an absent letter and for a non-unit axis, so these cannot be told apart from
// a unit of length 0.
uint64_t Layout::unitOf(char c) const {
  const auto& axes = axesOf(operator->());
  const int64_t index = find(axes, c);
  if (index < 0) return 0;
  const auto* node = dynamic_cast<const AxisUnitNode*>(axes[static_cast<std::size_t>(index)].get());
  return node != nullptr ? node->unit : 0;
}

uint64_t Layout::n() const { return unitOf('n'); }
uint64_t Layout::h() const { return unitOf('h'); }
uint64_t Layout::w() const { return unitOf('w'); }
uint64_t Layout::d() const { return unitOf('d'); }
uint64_t Layout::c() const { return unitOf('c'); }
uint64_t Layout::i() const { return unitOf('i'); }
uint64_t Layout::o() const { return unitOf('o'); }

// An empty layout counts as default, because the loop has nothing to reject.
bool Layout::isDefault() const {
  for (const ObjectRef& axis : axesOf(operator->())) {
    const auto* node = static_cast<const AxisNameNode*>(axis.get());
    if (node == nullptr || node->name != "*") return false;
  }
  return true;
}

uint64_t Layout::numAxis() const { return axesOf(operator->()).size(); }

// Unlike has and get, an absent axis throws here.
uint64_t Layout::getIndexOf(char c) const {
  const auto& axes = axesOf(operator->());
  const int64_t index = find(axes, c);
  ORVANE_CHECK(index >= 0, "layout {} has no axis {}", printable(textOf(axes)), quoted(c));
  return static_cast<uint64_t>(index);
}

char Layout::getAxisCharName(int64_t index) const {
  const auto& axes = axesOf(operator->());
  const std::size_t pos = position(index, axes.size(), "getAxisCharName");
  // The axis is validated before name[0] is read, because the node may have been filled by hand.
  checkAxis(axes[pos], static_cast<int64_t>(pos));
  return static_cast<const AxisNameNode*>(axes[pos].get())->name[0];
}

AxisName Layout::operator[](int64_t index) const {
  const auto& axes = axesOf(operator->());
  // Returns the stored handle without checking its name, unlike getAxisCharName.
  return UncheckedCast<AxisName>(axes[position(index, axes.size(), "operator[]")]);
}

Layout& Layout::swapAxis(int64_t left_index, int64_t right_index) {
  LayoutNode* node = operator->();
  const std::size_t n = axesOf(node).size();
  const std::size_t left = position(left_index, n, "swapAxis");
  const std::size_t right = position(right_index, n, "swapAxis");
  // Swapping an axis with itself is skipped, so it neither copies the array nor counts as an edit.
  if (left != right) {
    auto& data = node->axis_names.copyOnWrite()->data;
    std::swap(data[left], data[right]);
    CountEdit();
  }
  return *this;
}

// index may equal the size, which appends. A negative index counts from the end, so with 4 axes,
// -1 inserts before the last axis. All checks run before copyOnWrite, so a refused insert leaves
// the layout untouched.
Layout& Layout::insertAxis(int64_t index, AxisName axis_name) {
  LayoutNode* node = operator->();
  const auto& axes = axesOf(node);
  const auto size = static_cast<int64_t>(axes.size());
  ORVANE_CHECK(-size <= index && index <= size, "Layout::insertAxis: index {} out of bounds [{}, {}]",
               index, -size, size);
  checkAxis(axis_name, index);
  checkNotPresent(axes, axis_name->name[0]);
  checkRoom(axes.size(), 1);
  const auto pos = static_cast<std::ptrdiff_t>(index < 0 ? index + size : index);
  auto& data = node->axis_names.copyOnWrite()->data;
  data.insert(data.begin() + pos, std::move(axis_name));
  CountEdit();
  return *this;
}

// Erases without re-checking, since removing an axis cannot create a duplicate or exceed the
// limit.
Layout& Layout::eraseAxis(int64_t index) {
  LayoutNode* node = operator->();
  const std::size_t pos = position(index, axesOf(node).size(), "eraseAxis");
  auto& data = node->axis_names.copyOnWrite()->data;
  data.erase(data.begin() + static_cast<std::ptrdiff_t>(pos));
  CountEdit();
  return *this;
}

// Tests only for upper-case letters; '*' is not accepted, even though a layout allows it.
bool Layout::CheckAxisNameUpper(char c) { return isUpper(c); }

std::string Layout::toString() const { return operator->()->toText(); }

}  // namespace zemi
}  // namespace orvane
