// The check that ends the adapter's "adapter" list. Its body lives with the
// pass runner (adapter.cc); it registers as a row of the built-in passes'
// table (opt_passes.cc), like the others.
#pragma once

#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/pass.h"

namespace orvane {
namespace adapter {

// The network when the host backend and the code generator serve every
// operation (UnservedOperations is empty); otherwise Error listing what they
// do not serve.
zemi::Network checkServed(zemi::Network network, const zemi::PassContext&);

}  // namespace adapter
}  // namespace orvane
