/*
 * Raises through ORVANE_CHECK when an integer or float attribute value lies below its lower bound,
 * naming the type key and attribute; a value equal to the bound passes.
 */
#include "orvane-zemi/core/attrs.h"

namespace orvane {
namespace zemi {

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
