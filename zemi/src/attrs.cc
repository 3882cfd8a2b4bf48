#include "orvane-zemi/core/attrs.h"

namespace orvane {
namespace zemi {

void AttrFieldInfoNode::accept(AttrVisitor* visitor) {
  visitor->visit("name", &name, "");
  visitor->visit("type_info", &type_info, "");
  visitor->visit("description", &description, "");
}

bool AttrFieldInfoNode::reduceAccept(const Node* other, ReduceVisitor* visitor) const {
  bool result = true;
  if (ExecOverriveFunc(this, other, visitor, typeKey(), result)) return result;
  const auto* that = dynamic_cast<const AttrFieldInfoNode*>(other);
  if (that == nullptr) return false;
  return visitor->reduce(&name, &that->name) && visitor->reduce(&type_info, &that->type_info) &&
         visitor->reduce(&description, &that->description);
}

void checkLowerBound(std::string_view type_key, std::string_view name, int64_t _value,
                     int64_t begin) {
  ORVANE_CHECK(begin <= _value, "{}.{}: vaule {} is smaller than the lower bound {}", type_key,
               name, _value, begin);
}

void checkLowerBound(std::string_view type_key, std::string_view name, float _value, float begin) {
  ORVANE_CHECK(begin <= _value, "{}.{}: vaule {} is smaller than the lower bound {}", type_key,
               name, _value, begin);
}

}  // namespace zemi
}  // namespace orvane
