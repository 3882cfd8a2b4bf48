// Loops shared by the kernels.
#pragma once

#include <algorithm>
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

// Calls fn(i, offset_a, offset_b, len, step_a, step_b) for runs of `len`
// consecutive output indices from i, along which the operands advance by
// step_a and step_b (0 for a broadcast operand), in parallel chunks. Axes
// that both operands walk contiguously are merged first, so operands of the
// output's shape give one run per chunk.
template <typename Fn>
void ForEachRun2(const std::vector<int64_t>& shape, const std::vector<int64_t>& sa,
                 const std::vector<int64_t>& sb, int64_t grain, Fn&& fn) {
  std::vector<int64_t> dims, da, db;  // merged, innermost last
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == 1) continue;
    if (!dims.empty() && da.back() == sa[d] * shape[d] && db.back() == sb[d] * shape[d]) {
      dims.back() *= shape[d];
      da.back() = sa[d];
      db.back() = sb[d];
      continue;
    }
    dims.push_back(shape[d]);
    da.push_back(sa[d]);
    db.push_back(sb[d]);
  }
  if (dims.empty()) {
    dims = {1};
    da = {0};
    db = {0};
  }
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  if (n == 0) return;
  const int64_t rank = static_cast<int64_t>(dims.size());
  const int64_t inner = dims.back(), ia = da.back(), ib = db.back();
  ParallelFor(n, grain, [&](int64_t begin, int64_t end) {
    std::vector<int64_t> index(rank, 0);
    int64_t rest = begin, oa = 0, ob = 0;
    for (int64_t d = rank - 1; d >= 0; --d) {
      index[d] = rest % dims[d];
      rest /= dims[d];
      oa += index[d] * da[d];
      ob += index[d] * db[d];
    }
    for (int64_t i = begin; i < end;) {
      const int64_t len = std::min(end - i, inner - index[rank - 1]);
      fn(i, oa, ob, len, ia, ib);
      i += len;
      index[rank - 1] += len;
      oa += len * ia;
      ob += len * ib;
      for (int64_t d = rank - 1; d >= 0 && index[d] == dims[d]; --d) {
        oa -= da[d] * dims[d];
        ob -= db[d] * dims[d];
        index[d] = 0;
        if (d > 0) {
          ++index[d - 1];
          oa += da[d - 1];
          ob += db[d - 1];
        }
      }
    }
  });
}

// y[k] = fn(x[k]) for k < len, as one vector loop (the library compiles
// with -fno-trapping-math, so selections between results of float
// arithmetic become blends). `fn` is taken by value: stores through y cannot
// alias its fields. x may be y.
template <typename X, typename Y, typename Fn>
void ApplyRun1(const X* x, Y* y, int64_t len, const Fn fn) {
  for (int64_t k = 0; k < len; ++k) y[k] = fn(x[k]);
}

// y[k] = fn(a[k * step_a], b[k * step_b]) for k < len, with the common
// steps (both 1, one of them 0) as plain loops the compiler vectorises.
template <typename A, typename Y, typename Fn>
void ApplyRun2(const A* a, int64_t step_a, const A* b, int64_t step_b, Y* y, int64_t len, const Fn fn) {
  if (step_a == 1 && step_b == 1) {
    for (int64_t k = 0; k < len; ++k) y[k] = fn(a[k], b[k]);
  } else if (step_a == 1 && step_b == 0) {
    const A bv = *b;
    for (int64_t k = 0; k < len; ++k) y[k] = fn(a[k], bv);
  } else if (step_a == 0 && step_b == 1) {
    const A av = *a;
    for (int64_t k = 0; k < len; ++k) y[k] = fn(av, b[k]);
  } else {
    for (int64_t k = 0; k < len; ++k) y[k] = fn(a[k * step_a], b[k * step_b]);
  }
}

}  // namespace ambra
}  // namespace orvane
