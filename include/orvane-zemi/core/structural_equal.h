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

  // How floats (fields, and the elements of float arrays) compare: as
  // numbers (a NaN equals nothing, -0.0 equals 0.0), or exactly, by their
  // bits (a NaN equals the same NaN; the signs of zeros and NaNs and the
  // payloads of NaNs tell values apart).
  enum class Floats { kAsNumbers, kByBits };

  explicit StructuralEqual(Floats floats = Floats::kAsNumbers) : floats_(floats) {}

  bool operator()(const ObjectRef& lhs, const ObjectRef& rhs) const;

  // Compares only the fields the class of `lhs` declares itself (an
  // operator's attributes), not those of its bases; the nodes they hold are
  // compared whole. False for nodes of two classes.
  bool ownFields(const ObjectRef& lhs, const ObjectRef& rhs) const;

  // Registers the override for a key, or with an empty function removes it.
  // A key holds one override: registering over a taken key is an Error naming
  // it (the first stays); remove it first to put another in its place.
  static void SetOverride(std::string_view type_key, Override override);

 private:
  Floats floats_;
};

}  // namespace zemi
}  // namespace orvane
