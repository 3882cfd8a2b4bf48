// Attribute descriptions of reflected node classes, and Reflect<XNode>::
// listFieldInfo, which makes them.
#pragma once

#include <sstream>
#include <string>

#include "orvane-zemi/base/object.h"
#include "orvane-zemi/base/visitor.h"
#include "orvane-zemi/core/reflection.h"

namespace orvane {
namespace zemi {

// One attribute description: its name and its type text (with ", default=..."
// when the class declares a default).
class AttrFieldInfoNode : public ReflectedNodeBase<AttrFieldInfoNode> {
 public:
  std::string name;
  std::string type_info;
  std::string description;

  static constexpr auto kAttrs = std::make_tuple(Attr("name", &AttrFieldInfoNode::name),
                                                 Attr("type_info", &AttrFieldInfoNode::type_info),
                                                 Attr("description", &AttrFieldInfoNode::description));

  std::string toText() const override { return name + ": " + type_info; }
};

class AttrFieldInfo : public HandleBase<AttrFieldInfo, ObjectRef, AttrFieldInfoNode> {
 public:
  using HandleBase::HandleBase;
};

// One description per attribute, in declaration order.
template <typename XNode>
Array<AttrFieldInfo> Reflect<XNode>::listFieldInfo() {
  Array<AttrFieldInfo> result;
  detail::forEachAttr<XNode>([&](const auto& attr) {
    using A = std::decay_t<decltype(attr)>;
    AttrFieldInfo info = MakeHandle<AttrFieldInfo>();
    info->name = std::string(attr.name);
    info->type_info = TypeName<typename A::Type>();
    if constexpr (!std::is_same_v<typename A::Default, NoDefault>) {
      std::ostringstream os;
      os << info->type_info << ", default=";
      detail::writeDefault(os, attr.default_value);
      info->type_info = os.str();
    }
    result.push_back(info);
  });
  return result;
}

}  // namespace zemi
}  // namespace orvane
