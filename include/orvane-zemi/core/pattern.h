// The pattern language: descriptions of pieces of a network that search and
// rewrite (rewrite.h) look for.
//
//   OpPattern        an operation: the type keys it accepts (none: any type),
//                    attribute tests, a compile-target type, a constraint and
//                    the patterns of its inputs (none given: any inputs)
//   OptionalOpPattern  the same for an operation that may be absent; when
//                    absent, the value passes through to its first input
//                    pattern that is not any-cards
//   ValuePattern     one input: the producing operation's pattern and output
//                    index, and optionally the number of operations that use
//                    the value and its data type. A wildcard (no producer
//                    pattern) matches any one input; an empty ValuePattern in
//                    an input list is the any-cards entry and matches any
//                    number of inputs.
//   AnycardsPattern  what scripts write for the any-cards entry
//   OrPattern        either of two patterns (for the pattern searched for)
//   AttrPattern      one attribute test: the key, and a value unless the
//                    test is for the key alone
//
// Patterns form a graph without cycles: an OpPattern can never be reached from
// its own inputs, which operator() checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-zemi/base/any.h"
#include "orvane-zemi/base/array.h"
#include "orvane-zemi/base/string.h"
#include "orvane-zemi/core/network.h"  // OpPredicate
#include "orvane-zemi/core/operation.h"
#include "orvane-zemi/core/reflection.h"
#include "orvane-zemi/core/tensor_type.h"

namespace orvane {
namespace zemi {

class PatternNode;
class AttrPatternNode;
class OpPatternNode;
class OptionalOpPatternNode;
class AnycardsPatternNode;
class ValuePatternNode;
class OrPatternNode;
class ValuePattern;

class Pattern : public VirtualBase<Pattern, Handle, PatternNode> {
 public:
  using VirtualBase::VirtualBase;
  Pattern() noexcept = default;
};

class AttrPattern : public HandleBase<AttrPattern, Pattern, AttrPatternNode> {
 public:
  using HandleBase::HandleBase;
  AttrPattern() noexcept = default;
  // `value` holding nothing tests for the key alone.
  AttrPattern(std::string key, Any value);
};

class OpPattern : public HandleBase<OpPattern, Pattern, OpPatternNode> {
 public:
  using HandleBase::HandleBase;
  OpPattern() noexcept = default;
  // The type keys are copied; an empty list accepts every operation type.
  explicit OpPattern(const std::vector<std::string_view>& op_type);

  // Sets the input patterns (an empty entry is the any-cards entry). Error
  // when the pattern could be reached from them (a cycle).
  OpPattern& operator()(Array<ValuePattern> inputs);
  // The pattern of output `index` of this operation.
  ValuePattern operator[](uint64_t index) const;
  // Adds an attribute test; `value` holding nothing tests for the key alone.
  OpPattern& hasAttr(std::string key, Any value);
  // An empty predicate removes the constraint.
  OpPattern& setConstraint(OpPredicate cfunc);
  // The type key of the compile target the operation must carry.
  OpPattern& onTarget(std::string target_type);
};

class OptionalOpPattern : public HandleBase<OptionalOpPattern, OpPattern, OptionalOpPatternNode> {
 public:
  using HandleBase::HandleBase;
  OptionalOpPattern() noexcept = default;
  explicit OptionalOpPattern(const std::vector<std::string_view>& op_type);
  OptionalOpPattern& operator()(Array<ValuePattern> inputs);
};

class AnycardsPattern : public HandleBase<AnycardsPattern, Pattern, AnycardsPatternNode> {
 public:
  using HandleBase::HandleBase;
  AnycardsPattern() noexcept = default;
};

class ValuePattern : public HandleBase<ValuePattern, Pattern, ValuePatternNode> {
 public:
  using HandleBase::HandleBase;
  ValuePattern() noexcept = default;
  // Output `index` (>= 0) of an operation matching `op_pattern`; `uses` < 0
  // and an empty `dtype` accept any use count and any data type.
  ValuePattern(OpPattern op_pattern, int64_t index, int64_t uses = -1, TensorType dtype = TensorType());

  // Copies of this pattern with the use count (the data type) set.
  ValuePattern hasUses(uint32_t uses) const;
  ValuePattern hasDtype(TensorType dtype) const;
  // No producer pattern: any one input.
  bool isWildcard() const;
  // The any-cards entry of an input list: an empty handle.
  bool isAnycards() const noexcept { return !defined(); }
};

class OrPattern : public HandleBase<OrPattern, Pattern, OrPatternNode> {
 public:
  using HandleBase::HandleBase;
  OrPattern() noexcept = default;
  OrPattern(Pattern left, Pattern right);
};

// ---------------------------------------------------------------------------
// Nodes

class PatternNode : public ReflectedNodeBase<PatternNode, Node> {
 public:
  ~PatternNode() override;
};

class AttrPatternNode : public ReflectedNodeBase<AttrPatternNode, PatternNode> {
 public:
  std::string key;
  Any value;  // holding nothing: the key alone
  static constexpr auto kAttrs = std::make_tuple(Attr("key", &AttrPatternNode::key),
                                                 Attr("value", &AttrPatternNode::value));
  ~AttrPatternNode() override;
};

class OpPatternNode : public ReflectedNodeBase<OpPatternNode, PatternNode> {
 public:
  Array<String> op_type;
  Array<AttrPattern> attrs;
  Array<ValuePattern> inputs;
  std::string target_type;
  OpPredicate cfunc;  // not reflected: a native callable
  static constexpr auto kAttrs = std::make_tuple(
      Attr("op_type", &OpPatternNode::op_type), Attr("attrs", &OpPatternNode::attrs),
      Attr("inputs", &OpPatternNode::inputs), Attr("target_type", &OpPatternNode::target_type));
  ~OpPatternNode() override;
};

class OptionalOpPatternNode : public ReflectedNodeBase<OptionalOpPatternNode, OpPatternNode> {
 public:
  ~OptionalOpPatternNode() override;
};

class AnycardsPatternNode : public ReflectedNodeBase<AnycardsPatternNode, PatternNode> {
 public:
  ~AnycardsPatternNode() override;
};

class ValuePatternNode : public ReflectedNodeBase<ValuePatternNode, PatternNode> {
 public:
  OpPattern op_pattern;  // empty in a wildcard
  int64_t index = -1;
  int64_t uses = -1;  // < 0: any number
  TensorType dtype;   // empty: any data type
  static constexpr auto kAttrs = std::make_tuple(
      Attr("op_pattern", &ValuePatternNode::op_pattern), Attr("index", &ValuePatternNode::index),
      Attr("uses", &ValuePatternNode::uses), Attr("dtype", &ValuePatternNode::dtype));
  ~ValuePatternNode() override;
};

class OrPatternNode : public ReflectedNodeBase<OrPatternNode, PatternNode> {
 public:
  Pattern left;
  Pattern right;
  static constexpr auto kAttrs = std::make_tuple(Attr("left", &OrPatternNode::left),
                                                 Attr("right", &OrPatternNode::right));
  ~OrPatternNode() override;
};

// A new wildcard: any one input.
ValuePattern Wildcard();
// A new any-cards pattern: any number of inputs.
AnycardsPattern Anycards();
// OrPattern(left, right).
OrPattern operator|(const Pattern& left, const Pattern& right);

}  // namespace zemi
}  // namespace orvane
