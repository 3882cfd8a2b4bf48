// A user pass library that takes the name of the adapter's first built-in
// pass. Loaded before the adapter library, it leaves the adapter one name
// taken while its passes register; the others must register all the same.
#include "orvane-zemi/core/network.h"
#include "orvane-zemi/core/pass.h"

namespace {

namespace z = orvane::zemi;

// Level 4 tells this pass from the adapter's (level 0).
ORVANE_REGISTER_PASS([] {
  return z::Pass(z::NetworkPass([](z::Network network, const z::PassContext&) { return network; },
                                z::PassInfo(z::String("orvane.opt.fold_constants"), 4)));
});

}  // namespace
