// Optional: a handle that may be empty; empty means "no value".
#pragma once

#include <utility>

#include "orvane-zemi/base/object.h"

namespace orvane {
namespace zemi {

template <typename T>
class Optional : public ObjectRef {
 public:
  using value_type = T;
  using ContainerType = typename T::ContainerType;

  Optional() noexcept = default;
  Optional(T value) : ObjectRef(std::move(static_cast<ObjectRef&>(value))) {}  // NOLINT
  Optional(std::nullptr_t) noexcept {}                                         // NOLINT

  bool has_value() const noexcept { return defined(); }
  explicit operator bool() const noexcept { return defined(); }

  // The value; a failed check when there is none.
  T value() const {
    ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi, data_ != nullptr);
    return UncheckedCast<T>(static_cast<const ObjectRef&>(*this));
  }
  T value_or(T fallback) const { return defined() ? value() : std::move(fallback); }

  // Equal when both are empty or both hold equal values.
  bool operator==(const Optional& other) const {
    if (same_as(other)) return true;
    if (!defined() || !other.defined()) return false;
    return static_cast<const ObjectRef&>(*this) == static_cast<const ObjectRef&>(other);
  }
  bool operator!=(const Optional& other) const { return !(*this == other); }
};

}  // namespace zemi
}  // namespace orvane
