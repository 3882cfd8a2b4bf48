// Shared by the network file sources: the network document and its checks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "network_internal.h"

namespace orvane {
namespace zemi {
namespace netdetail {

// The one description of a network that both file formats carry (the JSON
// text is its direct form). Readers check everything in it (ids, types,
// structure) before a network is built from it.
// With `known_md5` the digest is taken as given instead of computed.
nlohmann::ordered_json networkToDoc(const Network& net, bool calc_md5,
                                    const std::string* known_md5 = nullptr);
// Writes the JSON of `net` to a file and records the size and MD5 it wrote.
void writeJsonFile(const Network& net, const std::string& path, bool calc_md5,
                   const std::string* known_md5 = nullptr);
Network networkFromDoc(const nlohmann::ordered_json& doc);

// Calls `chunk` with the data of every stored parameter (netdetail::
// storedParams), in order, in one or more pieces; data of lazily loaded
// parameters is read from its file. Error for a parameter without data.
void forEachParamsData(const NetworkNode* net,
                       const std::function<void(const Params&, const uint8_t*, uint64_t)>& chunk);
// The MD5 of the stored parameters' data (32 lower-case hex digits).
std::string paramsMd5(const NetworkNode* net);
// Sum of the stored parameters' sizes; Error on overflow.
uint64_t paramsBytes(const NetworkNode* net);

// The whole content of a file; Error when it cannot be read.
std::string readFile(const std::string& path, const char* what);
// Writes `data` to `path`, replacing it as a whole (WriteFileAtomically);
// Error when it cannot be written, `path` then being unchanged.
void writeFile(const std::string& path, const std::string& data, const char* what);

}  // namespace netdetail
}  // namespace zemi
}  // namespace orvane
