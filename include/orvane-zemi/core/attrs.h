// Attribute descriptions and bound checks of reflected node classes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/visitor.h"

namespace orvane {
namespace zemi {

// One attribute description: its name and its type text (with ", default=..."
// when the class declares a default).
class AttrFieldInfoNode : public NodeBase<AttrFieldInfoNode, Node> {
 public:
  std::string name;
  std::string type_info;
  std::string description;

  void accept(AttrVisitor* visitor) override;
  bool reduceAccept(const Node* other, ReduceVisitor* visitor) const override;
  std::string toText() const override { return name + ": " + type_info; }
};

class AttrFieldInfo : public HandleBase<AttrFieldInfo, ObjectRef, AttrFieldInfoNode> {
 public:
  using HandleBase::HandleBase;
};

// Raises "{type key}.{name}: vaule {} is smaller than the lower bound {}" when
// `_value` is below `begin`.
void checkLowerBound(std::string_view type_key, std::string_view name, int64_t _value,
                     int64_t begin);
// The same for a float (value and bound written in their shortest form); a
// NaN is below every bound.
void checkLowerBound(std::string_view type_key, std::string_view name, float _value, float begin);

}  // namespace zemi
}  // namespace orvane
