// Loops shared by the kernels.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel.h"

namespace orvane {
namespace ambra {

// Calls fn(i, offset_a, offset_b) for every flat index i of `shape`, with the
// offsets of i under the strides of two operands, in parallel chunks; the
// multi-index advances incrementally inside a chunk.
template <typename Fn>
void ForEachBroadcast2(const std::vector<int64_t>& shape, const std::vector<int64_t>& sa,
                       const std::vector<int64_t>& sb, int64_t grain, Fn&& fn) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  const int64_t rank = static_cast<int64_t>(shape.size());
  ParallelFor(n, grain, [&](int64_t begin, int64_t end) {
    std::vector<int64_t> index(rank, 0);
    int64_t rest = begin;
    int64_t oa = 0, ob = 0;
    for (int64_t d = rank - 1; d >= 0; --d) {
      index[d] = rest % shape[d];
      rest /= shape[d];
      oa += index[d] * sa[d];
      ob += index[d] * sb[d];
    }
    for (int64_t i = begin; i < end; ++i) {
      fn(i, oa, ob);
      for (int64_t d = rank - 1; d >= 0; --d) {
        ++index[d];
        oa += sa[d];
        ob += sb[d];
        if (index[d] < shape[d]) break;
        oa -= sa[d] * shape[d];
        ob -= sb[d] * shape[d];
        index[d] = 0;
      }
    }
  });
}

}  // namespace ambra
}  // namespace orvane
