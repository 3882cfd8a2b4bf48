// Pairwise reduce of the type nodes: one class level at a time, each level
// first offered to the visitor's override hook.
#pragma once

#include <string_view>
#include <type_traits>

#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/visitor.h"

namespace orvane {
namespace zemi {
namespace detail {

// One field pair through the visitor; without a visitor, plain equality
// (node identity for handles).
template <typename T>
bool reduceField(ReduceVisitor* visitor, const T& lhs, const T& rhs) {
  if constexpr (std::is_base_of_v<ObjectRef, T>) {
    if (visitor == nullptr) return lhs.same_as(rhs);
    return visitor->reduce(static_cast<const ObjectRef*>(&lhs), static_cast<const ObjectRef*>(&rhs));
  } else {
    if (visitor == nullptr) return lhs == rhs;
    return visitor->reduce(&lhs, &rhs);
  }
}

// reduceAccept of one class: the hook for `key`, else `own(that)` with the other
// node viewed as XNode (a node of another class never reduces equal).
template <typename XNode, typename F>
bool reduceOwnLevel(const XNode* self, const Node* other, ReduceVisitor* visitor, F&& own) {
  bool verdict = true;
  if (ExecOverriveFunc(self, other, visitor, TypeKeyOf<XNode>(), verdict)) return verdict;
  const auto* that = dynamic_cast<const XNode*>(other);
  if (that == nullptr) return false;
  return own(*that);
}

// reduceBase: the levels of the base classes from the root down. The hook is
// asked at every level; a level's own fields are compared only while the
// result is still true.
class ReduceWalk {
 public:
  ReduceWalk(const Node* self, const Node* other, ReduceVisitor* visitor)
      : self_(self), other_(other), visitor_(visitor) {}

  // A level without fields of its own.
  template <typename LevelNode>
  ReduceWalk& level() {
    bool verdict = true;
    if (ExecOverriveFunc(self_, other_, visitor_, TypeKeyOf<LevelNode>(), verdict)) result_ = verdict;
    return *this;
  }

  // A level with fields: `own(self_as_level, other_as_level)`.
  template <typename LevelNode, typename F>
  ReduceWalk& level(F&& own) {
    bool verdict = true;
    if (ExecOverriveFunc(self_, other_, visitor_, TypeKeyOf<LevelNode>(), verdict)) {
      result_ = verdict;
    } else if (result_) {
      const auto* lhs = dynamic_cast<const LevelNode*>(self_);
      const auto* rhs = dynamic_cast<const LevelNode*>(other_);
      result_ = lhs != nullptr && rhs != nullptr && own(*lhs, *rhs);
    }
    return *this;
  }

  bool result() const { return result_; }

 private:
  const Node* self_;
  const Node* other_;
  ReduceVisitor* visitor_;
  bool result_ = true;
};

}  // namespace detail
}  // namespace zemi
}  // namespace orvane
