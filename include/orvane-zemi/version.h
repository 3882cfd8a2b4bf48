// Version of the IR library, fixed when the build is configured.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {
namespace zemi {

std::string_view MainVersion();
std::string_view FullVersion();
uint64_t MajorVersionNum();
uint64_t MinorVersionNum();
uint64_t PatchVersionNum();
uint64_t CommitSinceTag();
std::string_view CommitID();
bool IsModified();
std::string_view BuildTime();

}  // namespace zemi
}  // namespace orvane
