// Checks shared by the data-type sources.
#pragma once

#include <string_view>

#include "orvane-zemi/core/data_type.h"

namespace orvane {
namespace zemi {
namespace detail {

// Raises Error unless `type` is defined and not a quantized type; `role`
// names the type in the message.
void checkPlainScalar(const ScalarType& type, std::string_view role);

}  // namespace detail
}  // namespace zemi
}  // namespace orvane
