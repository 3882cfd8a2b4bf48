// Network JSON text: parsed, written back, and its declared types checked
// against type inference (what a session or the code generator does first).
#include <sstream>

#include "fuzz_support.h"
#include "orvane-zemi/core/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::zemi::Network network;
  orvane::fuzz::Refusable([&] {
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    network = orvane::zemi::Network::CreateFromJson(text);
  });
  if (!network.defined()) return 0;
  orvane::fuzz::Refusable([&] {
    std::ostringstream out;
    network.dumpJson(out, false);
  });
  orvane::fuzz::Refusable([&] { network.checkTypes(); });
  return 0;
}
