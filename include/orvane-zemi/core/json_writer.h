// What the code generator takes from the network JSON writer (not part of the
// Python interface): an operation's attributes as the network file writes
// them, and a network's parameter and JSON files written with one pass over
// its parameter data.
#pragma once

#include <iosfwd>
#include <string>

#include "orvane-zemi/core/network.h"

namespace orvane {
namespace zemi {
namespace detail {

// The attributes of `op` as a network JSON file writes them under "attrs"
// (docs/network-json.md), compact: the same tokens without white space
// between them.
std::string AttrsJson(const Operation& op);

// net.dumpParams(params) then net.dumpJson(json, true), the same bytes, with
// the parameters' MD5 taken once (as they are written) instead of twice.
void DumpParamsAndJson(const Network& net, std::ostream& params, std::ostream& json);

}  // namespace detail
}  // namespace zemi
}  // namespace orvane
