// Flat network files: read from the buffer, then written back as JSON (which
// validates the network).
#include <sstream>

#include "fuzz_support.h"
#include "orvane-zemi/core/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::fuzz::Refusable([&] {
    const orvane::zemi::Network network = orvane::zemi::Network::CreateFromFlat(data, size);
    std::ostringstream out;
    network.dumpJson(out, false);
  });
  return 0;
}
