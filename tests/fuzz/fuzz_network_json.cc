// Network JSON text: parsed, then written back (which validates the network).
#include <sstream>

#include "fuzz_support.h"
#include "orvane-zemi/core/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::fuzz::Refusable([&] {
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    const orvane::zemi::Network network = orvane::zemi::Network::CreateFromJson(text);
    std::ostringstream out;
    network.dumpJson(out, false);
  });
  return 0;
}
