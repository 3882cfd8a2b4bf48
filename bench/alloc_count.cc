// Bench-only (never shipped): counts the C++ allocations of a process it is
// preloaded into (LD_PRELOAD); bench/bench_network.py reads the count through
// ctypes around a load.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<unsigned long long> g_allocations{0};

void* take(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* takeAligned(std::size_t n, std::align_val_t align) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (n + a - 1) / a * a);
}
void given(void* p) { std::free(p); }
}  // namespace

extern "C" unsigned long long orvane_bench_allocations() { return g_allocations.load(); }

#include "../tests/support/replaced_allocation.h"
