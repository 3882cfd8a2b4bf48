// Any: a handle over one dynamically typed value.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "orvane-zemi/base/object.h"

namespace orvane {
namespace zemi {

class AnyNode : public Object {
 public:
  std::any payload;
  // The TypeName of the value held, when it was stored through emplace();
  // held_type tells whether the payload still holds that value.
  std::string held_name;
  const std::type_info* held_type = nullptr;
  // When the value held is a handle of any class: that handle, so that callers
  // that do not know the class can still reach the node.
  ObjectRef held_handle;
  // When the value held is an enumeration member: its value.
  std::optional<int64_t> held_enum;

  template <typename T>
  void emplace(T value) {
    if constexpr (std::is_base_of_v<ObjectRef, T>) {
      held_handle = value;
    } else {
      held_handle.reset();
    }
    if constexpr (std::is_enum_v<T>) {
      held_enum = static_cast<int64_t>(value);
    } else {
      held_enum.reset();
    }
    payload = std::move(value);
    held_name = TypeName<T>();
    held_type = &typeid(T);
  }
  // A text naming the held type ("void" when nothing is held).
  std::string type_name() const;
  Object* copyNode() const override { return new AnyNode(*this); }
};

// Returns the value when the node holds exactly a T; never raises.
template <typename T>
std::optional<T> tryAnyCast(const AnyNode* node) {
  if (node == nullptr) return std::nullopt;
  if (const T* value = std::any_cast<T>(&node->payload)) return *value;
  return std::nullopt;
}

class Any : public ObjectRef {
 public:
  using ContainerType = AnyNode;

  // A new node holding nothing.
  Any() : ObjectRef(new AnyNode()) {}
  template <typename T, typename = std::enable_if_t<!std::is_base_of_v<Any, std::decay_t<T>>>>
  explicit Any(T value) : Any() {
    getAnyNode()->emplace(std::move(value));
  }

  AnyNode* getAnyNode() const {
    checkDefined("Any");
    return static_cast<AnyNode*>(data_);
  }
  bool has_value() const { return getAnyNode()->payload.has_value(); }

  // The held value as T; a mismatch is reported as
  // "cast type mismatch, source type is {}, but target type is {}".
  template <typename T>
  T cast() const {
    using Plain = std::remove_cv_t<std::remove_reference_t<T>>;
    AnyNode* node = getAnyNode();
    if (Plain* value = std::any_cast<Plain>(&node->payload)) return *value;
    ORVANE_THROW_CODE(::orvane::detail::kCodeZemi,
                      "cast type mismatch, source type is {}, but target type is {}",
                      node->type_name(), TypeName<T>());
  }
};

}  // namespace zemi
}  // namespace orvane
