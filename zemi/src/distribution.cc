/*
 * Holds distribution metadata for tensors: a per-element validity mask with a policy for invalid
 * elements, a normalization-ratio array, and quantization scales in plain float or
 * mantissa/exponent form, one at a time or per axis. Each handle wraps a node. Mutators write
 * through copyOnWrite arrays and then call CountEdit, and the detail::checkNode validators enforce
 * element limits and matching array lengths. Node arrays may be null when a node is filled by
 * hand, and elems reads these as empty. The free readers ExponentForm, ScaleCount and ExactScales
 * decide between the two scale forms and turn the stored values into exact Dyadic numbers.
 */
#include "orvane-zemi/core/distribution.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "node_checks.h"
#include "orvane-zemi/base/type_name.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/data_type.h"

namespace orvane {
namespace zemi {

namespace {

// The elements of an array field; a null array (a node filled by hand) reads as empty.
template <typename E>
const std::vector<E>& elems(const Array<E>& array) {
  // A function-local static, so the returned reference stays valid for the whole program and a
  // null array costs no allocation.
  static const std::vector<E> kEmpty;
  return array.get() != nullptr ? array.get()->data : kEmpty;
}

// Formats the elements as a bracketed list: {1, 2, 3} gives "[1, 2, 3]", and a null or empty array
// gives "[]".
template <typename E>
std::string joined(const Array<E>& array) {
  return fmt::format("[{}]", fmt::join(elems(array), ", "));
}

// Used before any vector is resized, so a negative or oversized count is refused before memory is
// requested for it.
void checkCount(int64_t count, std::string_view what) {
  ORVANE_CHECK(count >= 0, "{}: element count must not be negative, got {}", what, count);
  ORVANE_CHECK(count <= kMaxDistrElements, "{}: element count {} exceeds the limit {}", what,
               count, kMaxDistrElements);
}

}  // namespace

// A value cast into the enum from an out-of-range integer is printed with its number, e.g.
// "DistrUnvalidValue(7)", rather than failing.
std::string DistrUnvalidValueName(DistrUnvalidValue value) {
  switch (value) {
    case DistrUnvalidValue::ZERO:
      return "ZERO";
    case DistrUnvalidValue::NONE:
      return "NONE";
  }
  return fmt::format("DistrUnvalidValue({})", static_cast<int32_t>(value));
}

// ---------------------------------------------------------------------------
// MergedAxisDistr

std::string MergedAxisDistrNode::toText() const {
  // Shows how many mask bits are set out of the total: the mask {true, false, true} prints
  // "valid=2/3".
  const auto& mask = elems(valid_mask);
  return fmt::format("MergedAxisDistr(merged_axis={}, valid={}/{}, uvalue={})", joined(merged_axis),
                     std::count(mask.begin(), mask.end(), true), mask.size(),
                     DistrUnvalidValueName(uvalue));
}

namespace {

// Catches integers forced into the enum that are neither of its two named values.
void checkUValue(DistrUnvalidValue uvalue, std::string_view what) {
  ORVANE_CHECK(uvalue == DistrUnvalidValue::ZERO || uvalue == DistrUnvalidValue::NONE,
               "{}: {} is not a DistrUnvalidValue", what, static_cast<int32_t>(uvalue));
}

}  // namespace

// Checks only the mask length and the uvalue; merged_axis is not validated here.
void detail::checkNode(const MergedAxisDistrNode& node) {
  checkCount(static_cast<int64_t>(node.valid_mask.size()), "MergedAxisDistr");
  checkUValue(node.uvalue, "MergedAxisDistr");
}

MergedAxisDistr::MergedAxisDistr(Array<int64_t> merged_axis, int64_t element_num, bool init) {
  // Before the mask is made at that size.
  checkCount(element_num, "MergedAxisDistr");
  // The node is given to the handle before its fields are filled, so the handle already holds it
  // when a later check throws.
  auto* node = new MergedAxisDistrNode();
  reset(node);
  // An undefined merged_axis leaves the node's default array in place.
  if (merged_axis.defined()) node->merged_axis = std::move(merged_axis);
  // A mask of element_num copies of init: (4, false) gives four false bits.
  node->valid_mask.copyOnWrite()->data.assign(static_cast<std::size_t>(element_num), init);
  detail::checkNode(*node);
}

// Unlike the other setters, this returns a new handle by value rather than a reference. An
// undefined argument stores an empty Array.
MergedAxisDistr MergedAxisDistr::setMergedAxis(Array<int64_t> merged_axis) {
  MergedAxisDistrNode* node = operator->();
  node->merged_axis = merged_axis.defined() ? std::move(merged_axis) : Array<int64_t>();
  CountEdit();
  return *this;
}

MergedAxisDistr& MergedAxisDistr::append(int64_t element_num, bool valid) {
  MergedAxisDistrNode* node = operator->();
  // The count is checked on its own first, because a negative count could pass the sum check: a
  // size of 10 plus -3 gives 7.
  checkCount(element_num, "MergedAxisDistr::append");
  checkCount(static_cast<int64_t>(node->valid_mask.size()) + element_num,
             "MergedAxisDistr::append");
  auto& bits = node->valid_mask.copyOnWrite()->data;
  bits.insert(bits.end(), static_cast<std::size_t>(element_num), valid);
  CountEdit();
  return *this;
}

MergedAxisDistr MergedAxisDistr::append(const Array<bool>& other_valid_mask) {
  MergedAxisDistrNode* node = operator->();
  // Copied first: the other mask may be this node's own.
  const std::vector<bool> extra = elems(other_valid_mask);
  // Only the combined length is checked; the appended part cannot be negative.
  checkCount(static_cast<int64_t>(node->valid_mask.size() + extra.size()),
             "MergedAxisDistr::append");
  auto& bits = node->valid_mask.copyOnWrite()->data;
  bits.insert(bits.end(), extra.begin(), extra.end());
  CountEdit();
  return *this;
}

// Marks the half-open range [start, end). The check allows start == end == total, so an empty
// range at the very end is accepted.
MergedAxisDistr& MergedAxisDistr::mark(int64_t start, int64_t end, bool valid,
                                       std::string_view what) {
  MergedAxisDistrNode* node = operator->();
  const auto total = static_cast<int64_t>(node->valid_mask.size());
  ORVANE_CHECK(0 <= start && start <= end && end <= total,
               "MergedAxisDistr::{}: range [{}, {}) is not within [0, {})", what, start, end, total);
  // An empty range returns before copyOnWrite and CountEdit, so it neither copies the mask nor
  // counts as an edit.
  if (start == end) return *this;
  auto& bits = node->valid_mask.copyOnWrite()->data;
  std::fill(bits.begin() + start, bits.begin() + end, valid);
  CountEdit();
  return *this;
}

MergedAxisDistr& MergedAxisDistr::setValid(int64_t start, int64_t end) {
  return mark(start, end, true, "setValid");
}

MergedAxisDistr& MergedAxisDistr::setUnvalid(int64_t start, int64_t end) {
  return mark(start, end, false, "setUnvalid");
}

// The value is checked before it is stored, so a rejected value leaves the node unchanged.
MergedAxisDistr& MergedAxisDistr::setUValue(DistrUnvalidValue uvalue) {
  checkUValue(uvalue, "MergedAxisDistr::setUValue");
  operator->()->uvalue = uvalue;
  CountEdit();
  return *this;
}

// Splits the mask into maximal runs of equal bits. {T, T, F, T} gives (0,2,T), (2,3,F), (3,4,T).
// An empty mask gives no sections, because the loop condition 1 <= 0 fails before bits[start] is
// read.
std::vector<std::tuple<uint64_t, uint64_t, bool>> MergedAxisDistr::allSections() const {
  const auto& bits = elems(operator->()->valid_mask);
  std::vector<std::tuple<uint64_t, uint64_t, bool>> sections;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= bits.size(); ++i) {
    // Reaching i == size closes the final run, so the last section is emitted without a trailing
    // change of value.
    if (i == bits.size() || bits[i] != bits[start]) {
      sections.emplace_back(start, i, bits[start]);
      start = i;
    }
  }
  return sections;
}

namespace {

// Keeps the [start, end) pairs of runs whose flag matches `valid`, in mask order.
std::vector<std::pair<uint64_t, uint64_t>> sectionsOf(
    const std::vector<std::tuple<uint64_t, uint64_t, bool>>& all, bool valid) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [start, end, is_valid] : all) {
    if (is_valid == valid) out.emplace_back(start, end);
  }
  return out;
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> MergedAxisDistr::validSections() const {
  return sectionsOf(allSections(), true);
}

std::vector<std::pair<uint64_t, uint64_t>> MergedAxisDistr::unvalidSections() const {
  return sectionsOf(allSections(), false);
}

uint64_t MergedAxisDistr::totalValidNum() const {
  const auto& bits = elems(operator->()->valid_mask);
  return static_cast<uint64_t>(std::count(bits.begin(), bits.end(), true));
}

// Derived from the two counts instead of a second scan of the mask.
uint64_t MergedAxisDistr::totalUnvalidNum() const { return totalNum() - totalValidNum(); }

uint64_t MergedAxisDistr::totalNum() const { return operator->()->valid_mask.size(); }

// Accepts only non-negative indexes, unlike NormratioArray::at and
// QuantizedScaleArray::operator[], which count negative ones from the end.
bool MergedAxisDistr::isValid(int64_t index) const {
  const auto& bits = elems(operator->()->valid_mask);
  const auto total = static_cast<int64_t>(bits.size());
  ORVANE_CHECK(0 <= index && index < total, "MergedAxisDistr::isValid: index {} out of bounds {}",
               index, total);
  return bits[static_cast<std::size_t>(index)];
}

// ---------------------------------------------------------------------------
// NormratioArray

std::string NormratioArrayNode::toText() const {
  return fmt::format("NormratioArray(axis={}, data={})", axis, joined(data));
}

NormratioArray::NormratioArray() : HandleBase(static_cast<Object*>(new NormratioArrayNode())) {}

NormratioArray::NormratioArray(Array<float> data, int64_t axis) : NormratioArray() {
  NormratioArrayNode* node = get();
  // An undefined data array keeps the node's default array.
  if (data.defined()) node->data = std::move(data);
  node->axis = axis;
}

NormratioArray& NormratioArray::setAxis(int64_t axis) {
  operator->()->axis = axis;
  CountEdit();
  return *this;
}

uint64_t NormratioArray::size() const { return operator->()->data.size(); }

bool NormratioArray::empty() const { return size() == 0; }

// A negative index counts from the end: with n = 4, index -1 reads element 3, and -5 fails the
// check.
float NormratioArray::at(int64_t index) const {
  const auto& data = elems(operator->()->data);
  const auto n = static_cast<int64_t>(data.size());
  ORVANE_CHECK(-n <= index && index < n, "NormratioArray: index {} out of bounds {}", index, n);
  return data[static_cast<std::size_t>(index < 0 ? index + n : index)];
}

// ---------------------------------------------------------------------------
// QuantizedScale, ExpQuantizedScale

std::string QuantizedScaleNode::toText() const {
  return fmt::format("QuantizedScale(origin_scale={})", origin_scale);
}

QuantizedScale::QuantizedScale(float origin_scale) {
  auto* node = new QuantizedScaleNode();
  node->origin_scale = origin_scale;
  reset(node);
}

float QuantizedScale::originScale() const { return operator->()->origin_scale; }

std::string ExpQuantizedScaleNode::toText() const {
  return fmt::format("ExpQuantizedScale(m={}, exp={}, origin_scale={})", m, exp, origin_scale);
}

// Keeps the float scale next to its mantissa/exponent pair; value() reads only m and exp, so the
// two can differ.
ExpQuantizedScale::ExpQuantizedScale(int64_t m, int64_t exp, float origin_scale) {
  auto* node = new ExpQuantizedScaleNode();
  node->origin_scale = origin_scale;
  node->m = m;
  node->exp = exp;
  reset(node);
}

// Built from m and exp alone; origin_scale plays no part in the result.
double ExpQuantizedScale::value() const {
  const ExpQuantizedScaleNode* node = operator->();
  return Dyadic{node->m, node->exp}.value();
}

// ---------------------------------------------------------------------------
// QuantizedScaleArray, ExpQuantizedScaleArray

std::string QuantizedScaleArrayNode::toText() const {
  return fmt::format("QuantizedScaleArray(axis={}, origin_scale={})", axis, joined(origin_scale));
}

std::string ExpQuantizedScaleArrayNode::toText() const {
  return fmt::format("ExpQuantizedScaleArray(axis={}, m={}, exp={}, origin_scale={})", axis,
                     joined(m), joined(exp), joined(origin_scale));
}

namespace {

// Returns nullptr for a plain QuantizedScaleArrayNode, which is how callers tell the two forms
// apart.
const ExpQuantizedScaleArrayNode* asExp(const QuantizedScaleArrayNode* node) {
  return dynamic_cast<const ExpQuantizedScaleArrayNode*>(node);
}

}  // namespace

namespace {

// Whether m, exp and origin_scale have one length: every exponent its m.
bool lengthsAgree(const ExpQuantizedScaleArrayNode& node) {
  // All three sizes must be equal; a difference between any two makes this false.
  return node.m.size() == node.exp.size() && node.m.size() == node.origin_scale.size();
}

}  // namespace

void detail::checkNode(const ExpQuantizedScaleArrayNode& node) {
  ORVANE_CHECK(lengthsAgree(node), "ExpQuantizedScaleArray: m, exp and origin_scale differ in length ({}, {}, {})",
               node.m.size(), node.exp.size(), node.origin_scale.size());
}

namespace {

// An exponent-form node must keep its three arrays the same length; a node
// built by hand that does not is refused before it is indexed.
std::size_t checkedSize(const QuantizedScaleArrayNode* node) {
  // A plain node has no m or exp, so its origin_scale length is the whole element count.
  if (const auto* exp_node = asExp(node)) detail::checkNode(*exp_node);
  return node->origin_scale.size();
}

// Appends source to target; the source is copied first because the two may be the same array.
template <typename E>
void appendTo(Array<E>& target, const Array<E>& source) {
  const std::vector<E> extra = elems(source);  // source may be target itself
  auto& data = target.copyOnWrite()->data;
  data.insert(data.end(), extra.begin(), extra.end());
}

// lhs followed by rhs into `out` (a fresh node). m and exp are filled when
// `out` is an exponent-form node; then a plain input must be empty.
void concatInto(QuantizedScaleArrayNode* out, const QuantizedScaleArray& lhs,
                const QuantizedScaleArray& rhs, std::string_view what) {
  const QuantizedScaleArrayNode* a = lhs.operator->();
  const QuantizedScaleArrayNode* b = rhs.operator->();
  // Both inputs are validated before anything is written to `out`.
  checkedSize(a);
  checkedSize(b);
  // An empty side adds no scale, so only two non-empty sides must agree on the axis.
  const bool a_empty = a->origin_scale.size() == 0;
  const bool b_empty = b->origin_scale.size() == 0;
  ORVANE_CHECK(a_empty || b_empty || a->axis == b->axis,
               "{}: cannot concatenate scales along axis {} and axis {}", what, a->axis, b->axis);
  // The axis comes from the lhs unless only the rhs has scales.
  out->axis = a_empty && !b_empty ? b->axis : a->axis;
  appendTo(out->origin_scale, a->origin_scale);
  appendTo(out->origin_scale, b->origin_scale);
  auto* exp_out = dynamic_cast<ExpQuantizedScaleArrayNode*>(out);
  // A plain output keeps only origin_scale, so any m and exp in the inputs are dropped.
  if (exp_out == nullptr) return;
  // Each input adds its m and exp in lhs-then-rhs order so they line up with origin_scale. A plain
  // input has none to add, so it is accepted only when it is empty.
  for (const QuantizedScaleArrayNode* part : {a, b}) {
    if (const auto* exp_part = asExp(part)) {
      appendTo(exp_out->m, exp_part->m);
      appendTo(exp_out->exp, exp_part->exp);
    } else {
      ORVANE_CHECK(part->origin_scale.size() == 0,
                   "{}: a QuantizedScaleArray without m and exp ({} scales) cannot join an "
                   "exponent-form array",
                   what, part->origin_scale.size());
    }
  }
}

// Elements begin, begin+stride, ... before end of one array.
template <typename E>
Array<E> strided(const Array<E>& source, int64_t begin, int64_t end, int64_t stride) {
  // The caller ensures 0 <= begin <= end <= size and stride >= 1. The reserve size is the
  // rounded-up quotient: begin 1, end 8, stride 3 gives (7 + 2) / 3 = 3 elements, at positions 1,
  // 4 and 7.
  const auto& data = elems(source);
  std::vector<E> out;
  out.reserve(static_cast<std::size_t>((end - begin + stride - 1) / stride));
  for (int64_t i = begin; i < end; i += stride) out.push_back(data[static_cast<std::size_t>(i)]);
  return Array<E>(out.begin(), out.end());
}

}  // namespace

QuantizedScaleArray::QuantizedScaleArray()
    : HandleBase(static_cast<Object*>(new QuantizedScaleArrayNode())) {}

QuantizedScaleArray::QuantizedScaleArray(Array<float> origin_scale, int64_t axis)
    : QuantizedScaleArray() {
  QuantizedScaleArrayNode* node = get();
  if (origin_scale.defined()) node->origin_scale = std::move(origin_scale);
  node->axis = axis;
}

QuantizedScaleArray::QuantizedScaleArray(QuantizedScaleArray lhs, QuantizedScaleArray rhs) {
  // Two exponent-form arrays keep their form; any other pair gives the plain one.
  const bool both_exp = asExp(lhs.operator->()) != nullptr && asExp(rhs.operator->()) != nullptr;
  QuantizedScaleArrayNode* node =
      both_exp ? new ExpQuantizedScaleArrayNode() : new QuantizedScaleArrayNode();
  // This reference owns the node until reset, so a throw from concatInto frees it.
  ObjectRef owner(node);  // released if the concatenation fails
  concatInto(node, lhs, rhs, "QuantizedScaleArray");
  reset(node);
}

// Only the value's origin_scale is copied, so an ExpQuantizedScale given here yields a plain array
// without m and exp.
QuantizedScaleArray::QuantizedScaleArray(uint64_t n, const QuantizedScale& val)
    : QuantizedScaleArray() {
  const float scale = val->origin_scale;
  ORVANE_CHECK(n <= static_cast<uint64_t>(kMaxDistrElements),
               "QuantizedScaleArray: element count {} exceeds the limit {}", n, kMaxDistrElements);
  get()->origin_scale.copyOnWrite()->data.assign(static_cast<std::size_t>(n), scale);
}

uint64_t QuantizedScaleArray::size() const { return operator->()->origin_scale.size(); }

bool QuantizedScaleArray::empty() const { return size() == 0; }

// checkedSize rejects a hand-filled exponent node with unequal arrays before any of them is
// indexed. An exponent-form array returns an ExpQuantizedScale that carries the m and exp at the
// same position.
QuantizedScale QuantizedScaleArray::operator[](int64_t index) const {
  const QuantizedScaleArrayNode* node = operator->();
  const auto n = static_cast<int64_t>(checkedSize(node));
  ORVANE_CHECK(-n <= index && index < n, "QuantizedScaleArray: index {} out of bounds {}", index,
               n);
  const auto pos = static_cast<std::size_t>(index < 0 ? index + n : index);
  const float scale = elems(node->origin_scale)[pos];
  if (const auto* exp_node = asExp(node)) {
    return ExpQuantizedScale(elems(exp_node->m)[pos], elems(exp_node->exp)[pos], scale);
  }
  return QuantizedScale(scale);
}

QuantizedScale QuantizedScaleArray::front() const {
  ORVANE_CHECK(!empty(), "QuantizedScaleArray::front: the array is empty");
  return (*this)[0];
}

QuantizedScale QuantizedScaleArray::back() const {
  ORVANE_CHECK(!empty(), "QuantizedScaleArray::back: the array is empty");
  return (*this)[-1];
}

// Negative begin or end count from the end: with n = 6, split(-4, -1, 2) gives first 2 and last 5,
// so it selects positions 2 and 4.
QuantizedScaleArray QuantizedScaleArray::split(int64_t begin, int64_t end, int64_t stride) const {
  const QuantizedScaleArrayNode* node = operator->();
  const auto n = static_cast<int64_t>(checkedSize(node));
  ORVANE_CHECK(stride >= 1, "QuantizedScaleArray::split: stride must be positive, got {}", stride);
  const int64_t first = begin < 0 ? begin + n : begin;
  const int64_t last = end < 0 ? end + n : end;
  ORVANE_CHECK(0 <= first && first <= last && last <= n,
               "QuantizedScaleArray::split: range [{}, {}) is not within an array of {} scales",
               begin, end, n);
  // The result starts as a plain node and is replaced by an exponent-form node when the source has
  // that form.
  QuantizedScaleArray result;
  if (const auto* exp_node = asExp(node)) {
    auto* out = new ExpQuantizedScaleArrayNode();
    result.reset(out);
    out->m = strided(exp_node->m, first, last, stride);
    out->exp = strided(exp_node->exp, first, last, stride);
  }
  // axis and origin_scale are written after any reset, so they land in the node the result finally
  // holds.
  result.get()->axis = node->axis;
  result.get()->origin_scale = strided(node->origin_scale, first, last, stride);
  return result;
}

QuantizedScaleArray& QuantizedScaleArray::setAxis(int64_t axis) {
  operator->()->axis = axis;
  CountEdit();
  return *this;
}

ExpQuantizedScaleArray::ExpQuantizedScaleArray()
    : HandleBase(static_cast<Object*>(new ExpQuantizedScaleArrayNode())) {}

// Undefined arguments keep the node's default arrays; the final check rejects arrays of unequal
// length.
ExpQuantizedScaleArray::ExpQuantizedScaleArray(Array<int64_t> m, Array<int64_t> exp,
                                               Array<float> origin_scale, int64_t axis)
    : ExpQuantizedScaleArray() {
  ExpQuantizedScaleArrayNode* node = get();
  if (m.defined()) node->m = std::move(m);
  if (exp.defined()) node->exp = std::move(exp);
  if (origin_scale.defined()) node->origin_scale = std::move(origin_scale);
  node->axis = axis;
  detail::checkNode(*node);
}

ExpQuantizedScaleArray::ExpQuantizedScaleArray(QuantizedScaleArray lhs, QuantizedScaleArray rhs)
    : ExpQuantizedScaleArray() {
  // concatInto rejects a non-empty plain input, because it has no m and exp to add here.
  concatInto(get(), lhs, rhs, "ExpQuantizedScaleArray");
  detail::checkNode(*get());
}

// The value must be an ExpQuantizedScale, so that m and exp can be repeated n times next to
// origin_scale.
ExpQuantizedScaleArray::ExpQuantizedScaleArray(uint64_t n, const QuantizedScale& val)
    : ExpQuantizedScaleArray() {
  const auto* scale = dynamic_cast<const ExpQuantizedScaleNode*>(val.operator->());
  ORVANE_CHECK(scale != nullptr, "ExpQuantizedScaleArray: the initial value must be an "
               "ExpQuantizedScale, got {}", val->typeKey());
  ORVANE_CHECK(n <= static_cast<uint64_t>(kMaxDistrElements),
               "ExpQuantizedScaleArray: element count {} exceeds the limit {}", n,
               kMaxDistrElements);
  ExpQuantizedScaleArrayNode* node = get();
  const auto count = static_cast<std::size_t>(n);
  node->origin_scale.copyOnWrite()->data.assign(count, scale->origin_scale);
  node->m.copyOnWrite()->data.assign(count, scale->m);
  node->exp.copyOnWrite()->data.assign(count, scale->exp);
  detail::checkNode(*node);
}

ExpQuantizedScaleArray& ExpQuantizedScaleArray::setAxis(int64_t axis) {
  operator->()->axis = axis;
  CountEdit();
  return *this;
}

// ---------------------------------------------------------------------------
// The scales as consumers read them

const ExpQuantizedScaleArrayNode* ExponentForm(const QuantizedScaleArray& scale) {
  // An exponent-form node whose exp array is empty is treated like a plain array, and its
  // origin_scale is used instead.
  const ExpQuantizedScaleArrayNode* node = scale.defined() ? asExp(scale.get()) : nullptr;
  return node != nullptr && node->exp.size() > 0 ? node : nullptr;
}

std::size_t ScaleCount(const QuantizedScaleArray& scale) {
  // For exponent form, the count is the length of exp.
  if (const ExpQuantizedScaleArrayNode* node = ExponentForm(scale)) return node->exp.size();
  return scale.defined() ? scale->origin_scale.size() : 0;
}

// Exponent form gives Dyadic{m, exp} for each position. Plain form converts each float with
// ExactDyadic. A non-finite float becomes `unreadable` when one is given and throws otherwise.
std::vector<Dyadic> ExactScales(const QuantizedScaleArray& scale, std::optional<Dyadic> unreadable) {
  std::vector<Dyadic> scales;
  if (const ExpQuantizedScaleArrayNode* node = ExponentForm(scale)) {
    const std::vector<int64_t>& m = elems(node->m);
    const std::vector<int64_t>& exp = elems(node->exp);
    // When the lengths differ and no `unreadable` is given, checkNode throws. When one is given,
    // each position of exp becomes that value.
    if (!lengthsAgree(*node)) {
      if (!unreadable) detail::checkNode(*node);
      return std::vector<Dyadic>(exp.size(), *unreadable);
    }
    for (std::size_t i = 0; i < exp.size(); ++i) scales.push_back(Dyadic{m[i], exp[i]});
  } else if (scale.defined()) {
    const std::vector<float>& origin = elems(scale->origin_scale);
    for (std::size_t i = 0; i < origin.size(); ++i) {
      const float s = origin[i];
      if (std::isfinite(s)) {
        scales.push_back(ExactDyadic(s));
      } else if (unreadable) {
        scales.push_back(*unreadable);
      } else {
        ORVANE_THROW("QuantizedScaleArray: scale {} is {}, not a finite number", i, s);
      }
    }
  }
  return scales;
}

}  // namespace zemi
}  // namespace orvane
