/*
 * Exposes the build's version data as plain functions, each returning one macro from the
 * version-info header, so callers never include that header.
 */
#include "orvane-zemi/version.h"

#include "orvane_version_info.h"

namespace orvane {
namespace zemi {

std::string_view MainVersion() { return ORVANE_VERSION_MAIN; }
std::string_view FullVersion() { return ORVANE_VERSION_FULL; }
uint64_t MajorVersionNum() { return ORVANE_VERSION_MAJOR; }
uint64_t MinorVersionNum() { return ORVANE_VERSION_MINOR; }
uint64_t PatchVersionNum() { return ORVANE_VERSION_PATCH; }
uint64_t CommitSinceTag() { return ORVANE_VERSION_COMMITS; }
std::string_view CommitID() { return ORVANE_VERSION_COMMIT_ID; }
// Any nonzero value of the modified macro reads as true.
bool IsModified() { return ORVANE_VERSION_MODIFIED != 0; }
std::string_view BuildTime() { return ORVANE_VERSION_BUILD_TIME; }

}  // namespace zemi
}  // namespace orvane
