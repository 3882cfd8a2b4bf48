// Element conversions of the host kernels (included by kernel.h).
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

namespace orvane {
namespace ambra {

template <typename To, typename From>
To ConvertElem(From v) {
  if constexpr (std::is_same_v<To, bool>) {
    return v != From(0);
  } else if constexpr (std::is_floating_point_v<To> || !std::is_floating_point_v<From>) {
    return static_cast<To>(v);  // to float, or integer to integer (wraps)
  } else {
    if (std::isnan(v)) return To(0);
    if (v <= static_cast<From>(std::numeric_limits<To>::lowest())) {
      return std::numeric_limits<To>::lowest();
    }
    if (v >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(v);  // truncates toward zero
  }
}

}  // namespace ambra
}  // namespace orvane
