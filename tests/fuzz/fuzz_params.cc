// Parameter files. The input is a network and its parameters: a 4-byte
// little-endian length, that many bytes of network JSON, then the parameter
// file's bytes, loaded into the network with their checksums checked and
// without.
#include <sstream>

#include "fuzz_support.h"
#include "orvane-zemi/core/network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t json_size = uint64_t{data[0]} | uint64_t{data[1]} << 8 | uint64_t{data[2]} << 16 |
                             uint64_t{data[3]} << 24;
  if (json_size > size - 4) return 0;
  const std::string json(reinterpret_cast<const char*>(data) + 4, json_size);
  const std::string params(reinterpret_cast<const char*>(data) + 4 + json_size, size - 4 - json_size);
  for (const bool md5 : {true, false}) {
    orvane::fuzz::Refusable([&] {
      std::istringstream json_text(json);
      orvane::zemi::Network network = orvane::zemi::Network::CreateFromJson(json_text);
      std::istringstream param_bytes(params);
      network.loadParams(param_bytes, md5);
    });
  }
  return 0;
}
