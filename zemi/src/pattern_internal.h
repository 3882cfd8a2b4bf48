// Shared by the search (pattern_match.cc) and the rewrite loop (rewrite.cc).
#pragma once

#include <cstdint>
#include <functional>

#include "orvane-zemi/core/rewrite.h"

namespace orvane {
namespace zemi {
namespace patdetail {

// Raises Error unless `root` can be searched for: an OpPattern, or an
// OrPattern of such patterns.
void checkSearchRoot(const Pattern& root);

// Tries the operations of `net` from position `start` on, in execution order,
// as root operations of `root` (checked before); hands each match with the
// position of its root operation to `visit`, which returns whether to go on.
// The lookups of `net` must be current.
void forEachMatch(const NetworkNode* net, const Pattern& root, int64_t start,
                  const std::function<bool(int64_t position, MatchGroup&& group)>& visit);

}  // namespace patdetail
}  // namespace zemi
}  // namespace orvane
