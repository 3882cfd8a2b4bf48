// The adapter's built-in optimisation passes (docs/adapter.md). Each is a
// network pass of level 0 in the pass registry, registered when the adapter
// library loads, and edits the network it is given in place.
#pragma once

#include <string>
#include <vector>

#include "orvane-zemi/core/network.h"

namespace orvane {
namespace adapter {

// The names of the built-in passes in the order the "optimizer" list runs them.
const std::vector<std::string>& OptimizerPasses();

// The operations of `network` (Input and Output aside) that the host backend
// cannot run or the code generator cannot write a record for, one line each
// ("op 7 (orvane::zemi::XNode): ..."); a first line names the target when the
// code generator serves no family of it. Empty when everything is served.
std::vector<std::string> UnservedOperations(const zemi::Network& network);

}  // namespace adapter
}  // namespace orvane
