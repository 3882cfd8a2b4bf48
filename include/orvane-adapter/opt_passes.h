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

// The operations of `network` that the host backend or the code generator
// would refuse, one line each ("op 7 (orvane::zemi::XNode): reason; reason"),
// each asked what it asks when it takes the operation: the declared types and
// the one check of requantization scales (both make them first), then the
// host backend's kernels made as initOp makes them (AmbraNode::prepare) and
// the generator's question of every operation (cg::OperationRefusal). A first
// line names the target when the code generator serves no family of it. Empty
// when everything is served.
std::vector<std::string> UnservedOperations(const zemi::Network& network);

}  // namespace adapter
}  // namespace orvane
