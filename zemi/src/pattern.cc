// The pattern classes: construction and the builder members.
#include "orvane-zemi/core/pattern.h"

#include <unordered_set>

namespace orvane {
namespace zemi {

PatternNode::~PatternNode() = default;
AttrPatternNode::~AttrPatternNode() = default;
OpPatternNode::~OpPatternNode() = default;
OptionalOpPatternNode::~OptionalOpPatternNode() = default;
AnycardsPatternNode::~AnycardsPatternNode() = default;
ValuePatternNode::~ValuePatternNode() = default;
OrPatternNode::~OrPatternNode() = default;

namespace {

// Keeps the order given. An empty list yields an empty array, which the matcher takes as accepting
// any operation type.
Array<String> typeKeys(const std::vector<std::string_view>& op_type) {
  Array<String> keys;
  for (std::string_view key : op_type) keys.push_back(String(std::string(key)));
  return keys;
}

// Whether `target` can be reached from `inputs` through producer patterns.
bool reaches(const Array<ValuePattern>& inputs, const OpPatternNode* target) {
  // Depth-first search with a seen set, so it ends even when the inputs already share producers.
  // Wildcards (no producer pattern) and undefined items are skipped.
  std::unordered_set<const OpPatternNode*> seen;
  std::vector<const OpPatternNode*> stack;
  auto pushProducers = [&](const Array<ValuePattern>& list) {
    for (const ValuePattern& vp : list) {
      if (!vp.defined()) continue;
      const OpPatternNode* producer = vp.get()->op_pattern.get();
      if (producer != nullptr && seen.insert(producer).second) stack.push_back(producer);
    }
  };
  pushProducers(inputs);
  while (!stack.empty()) {
    const OpPatternNode* p = stack.back();
    stack.pop_back();
    // Example: after a(b[0]), calling b(a[0]) finds producer a, then a's producer b, which is the
    // target, so the call is refused.
    if (p == target) return true;
    pushProducers(p->inputs);
  }
  return false;
}

void setInputs(OpPatternNode* node, Array<ValuePattern> inputs) {
  // The check runs before assignment, so a refused call keeps the old inputs.
  ORVANE_CHECK(!reaches(inputs, node),
               "the inputs of an OpPattern cannot refer to the pattern itself (a cycle)");
  node->inputs = std::move(inputs);
}

}  // namespace

AttrPattern::AttrPattern(std::string key, Any value) : AttrPattern(MakeHandle<AttrPattern>()) {
  // Only the value must be defined; the key is not checked.
  ORVANE_CHECK(value.defined(), "the value of an AttrPattern is an empty Any handle");
  AttrPatternNode* node = get();
  node->key = std::move(key);
  node->value = std::move(value);
}

OpPattern::OpPattern(const std::vector<std::string_view>& op_type)
    : OpPattern(MakeHandle<OpPattern>()) {
  get()->op_type = typeKeys(op_type);
}

OpPattern& OpPattern::operator()(Array<ValuePattern> inputs) {
  setInputs(operator->(), std::move(inputs));
  return *this;
}

ValuePattern OpPattern::operator[](uint64_t index) const {
  // An index above INT64_MAX turns negative here, and the constructor's index >= 0 check then
  // rejects it.
  return ValuePattern(*this, static_cast<int64_t>(index));
}

OpPattern& OpPattern::hasAttr(std::string key, Any value) {
  OpPatternNode* node = operator->();
  // Each call appends another attribute, and the matcher requires all of them; a repeated key is
  // kept twice.
  node->attrs.push_back(AttrPattern(std::move(key), std::move(value)));
  return *this;
}

OpPattern& OpPattern::setConstraint(OpPredicate cfunc) {
  // A later call replaces the earlier constraint. The matcher caches each result per pattern and
  // operation pair.
  operator->()->cfunc = std::move(cfunc);
  return *this;
}

OpPattern& OpPattern::onTarget(std::string target_type) {
  // Compared with the typeKey of the operation's compile target; an empty string skips that test.
  operator->()->target_type = std::move(target_type);
  return *this;
}

OptionalOpPattern::OptionalOpPattern(const std::vector<std::string_view>& op_type)
    : OptionalOpPattern(MakeHandle<OptionalOpPattern>()) {
  get()->op_type = typeKeys(op_type);
}

OptionalOpPattern& OptionalOpPattern::operator()(Array<ValuePattern> inputs) {
  // When the optional operation is absent, the matcher lets the value stand for the first defined
  // input given here.
  setInputs(operator->(), std::move(inputs));
  return *this;
}

ValuePattern::ValuePattern(OpPattern op_pattern, int64_t index, int64_t uses, TensorType dtype)
    : ValuePattern(MakeHandle<ValuePattern>()) {
  op_pattern.checkDefined("OpPattern");
  ORVANE_CHECK(index >= 0, "the output index of a ValuePattern must be >= 0, not {}", index);
  ValuePatternNode* node = get();
  node->op_pattern = std::move(op_pattern);
  node->index = index;
  // A negative uses skips the use-count test, and an undefined dtype skips the type test.
  node->uses = uses;
  node->dtype = std::move(dtype);
}

ValuePattern ValuePattern::hasUses(uint32_t uses) const {
  // Returns a changed copy, leaving this pattern as it was. A uint32 count is never negative, so
  // the use-count test is always active on the copy.
  ValuePattern copy = MakeHandle<ValuePattern>(*operator->());
  copy.get()->uses = uses;
  return copy;
}

ValuePattern ValuePattern::hasDtype(TensorType dtype) const {
  ValuePattern copy = MakeHandle<ValuePattern>(*operator->());
  copy.get()->dtype = std::move(dtype);
  return copy;
}

bool ValuePattern::isWildcard() const { return !operator->()->op_pattern.defined(); }

OrPattern::OrPattern(Pattern left, Pattern right) : OrPattern(MakeHandle<OrPattern>()) {
  left.checkDefined("Pattern");
  right.checkDefined("Pattern");
  OrPatternNode* node = get();
  node->left = std::move(left);
  node->right = std::move(right);
}

// A ValuePattern with no producer pattern: it matches any value that passes its uses and dtype
// tests.
ValuePattern Wildcard() { return MakeHandle<ValuePattern>(); }

AnycardsPattern Anycards() { return MakeHandle<AnycardsPattern>(); }

// When the OrPattern is a search root, the matcher tries the left side first, then the right.
OrPattern operator|(const Pattern& left, const Pattern& right) { return OrPattern(left, right); }

}  // namespace zemi
}  // namespace orvane
