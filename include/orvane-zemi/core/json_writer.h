// What the code generator takes from the network JSON writer (not part of the
// Python interface): an operation's attributes as the network file writes them.
#pragma once

#include <string>

#include "orvane-zemi/core/operation.h"

namespace orvane {
namespace zemi {
namespace detail {

// The attributes of `op` as a network JSON file writes them under "attrs"
// (docs/network-json.md), compact: the same tokens without white space
// between them.
std::string AttrsJson(const Operation& op);

}  // namespace detail
}  // namespace zemi
}  // namespace orvane
