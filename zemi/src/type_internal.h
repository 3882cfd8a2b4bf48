// Checks shared by the data and data-type sources.
#pragma once

#include <cstdint>
#include <string_view>

#include "orvane-zemi/core/data_type.h"
#include "orvane-zemi/core/quantized_type.h"

namespace orvane {
namespace zemi {
namespace detail {

// Raises Error unless `type` is defined and not a quantized type; `role`
// names the type in the message.
void checkPlainScalar(const ScalarType& type, std::string_view role);

// a * b; raises Error "<what> overflows 64 bits (a * b)" when it does not fit.
uint64_t checkedMul(uint64_t a, uint64_t b, std::string_view what);

}  // namespace detail
}  // namespace zemi
}  // namespace orvane
