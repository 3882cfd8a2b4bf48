// Exact binary fractions: a finite double as m * 2^-exp, and the bit length of
// wide integers (the host backend's integer kernels and the quantizer's
// requantization scales compute with them exactly).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "orvane-utils/logging.h"

namespace orvane {

// x * 2^e for any e: std::ldexp, which takes an int (0 or an infinity beyond
// the doubles' range).
inline double TimesPowerOfTwo(double x, int64_t e) {
  // Far beyond the doubles' range every shift gives the same.
  return std::ldexp(x, static_cast<int>(std::clamp<int64_t>(e, -100000, 100000)));
}

// A number m * 2^-exp, held exactly.
struct Dyadic {
  int64_t m = 0;
  int64_t exp = 0;

  // As a double: m rounded to the nearest double, then scaled by 2^-exp (0 or
  // an infinity beyond the doubles' range).
  double value() const { return TimesPowerOfTwo(static_cast<double>(m), -exp); }
};

// The exact value of a finite double, m odd (or 0); Error for NaN and
// infinities.
inline Dyadic ExactDyadic(double v) {
  ORVANE_CHECK_CODE(::orvane::detail::kCodeZemi, std::isfinite(v),
                    "the scale {} is not a finite number", v);
  if (v == 0) return Dyadic{};
  int e = 0;
  // v = f * 2^e with |f| in [0.5, 1): f * 2^53 is an integer.
  const double f = std::frexp(v, &e);
  Dyadic d{static_cast<int64_t>(std::ldexp(f, 53)), 53 - static_cast<int64_t>(e)};
  while (d.m % 2 == 0) {
    d.m /= 2;
    --d.exp;
  }
  return d;
}

// The number of bits of `v` (0 for 0).
inline int BitLength(unsigned __int128 v) {
  const auto high = static_cast<uint64_t>(v >> 64), low = static_cast<uint64_t>(v);
  if (high != 0) return 128 - __builtin_clzll(high);
  return low != 0 ? 64 - __builtin_clzll(low) : 0;
}

}  // namespace orvane
