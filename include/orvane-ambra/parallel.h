// The one pool of worker threads of the host side: the host kernels, the
// CPU kernel library under them (both on OpenMP) and the quantizer's
// calibration split their work through ParallelFor.
#pragma once

#include <cstdint>
#include <functional>

namespace orvane {
namespace ambra {

// Threads the parallel loops use at most (process-wide, default 4); n >= 1.
void SetThreadCount(int32_t n);
int32_t ThreadCount();

// Runs body(begin, end) over [0, n) in contiguous chunks of at least `grain`
// items, on at most ThreadCount() threads (the caller's among them). Each
// index is handled by exactly one call, so results never depend on the count.
// A loop asked for inside a parallel loop runs on its caller's thread; the
// first error a chunk throws reaches the caller after the loop.
void ParallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& body);

}  // namespace ambra
}  // namespace orvane
