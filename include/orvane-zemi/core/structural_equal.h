// Structural equality: two objects are equal when they are of one class and
// their fields are equal, handles compared recursively (strings by content,
// arrays element by element, maps entry by entry). Each pair of nodes is
// compared once however many paths lead to it, so objects that share nodes
// compare in time linear in their distinct pairs.
#pragma once

#include <functional>
#include <string_view>

#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/visitor.h"

namespace orvane {
namespace zemi {

class StructuralEqual {
 public:
  // Decides the comparison of one class level (a type key as the reduce
  // operations name it) in place of its fields.
  using Override = std::function<bool(const Node* lhs, const Node* rhs)>;

  bool operator()(const ObjectRef& lhs, const ObjectRef& rhs) const;

  // Registers the override for a key, or with an empty function removes it.
  // A key holds one override: registering over a taken key is an Error naming
  // it (the first stays); remove it first to put another in its place.
  static void SetOverride(std::string_view type_key, Override override);
};

}  // namespace zemi
}  // namespace orvane
