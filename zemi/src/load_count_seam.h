// A seam of liborvane_zemi for the heap tests: what the last load counted,
// which they compare with what it took. No library code calls it.
#pragma once

#include <cstdint>

namespace orvane {
namespace zemi {
namespace netdetail {

// The most the last load of a network file on this thread counted at once
// (BuildBudget), whether it loaded or was refused.
uint64_t LastLoadCounted();

}  // namespace netdetail
}  // namespace zemi
}  // namespace orvane
