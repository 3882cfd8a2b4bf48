// Exact integer arithmetic beyond 64 bits: 128-bit integers, magnitudes of up
// to 256 bits, quotients rounded exactly and the floating-point number nearest
// to a binary fraction. The host backend's codes (its quantized values'
// mapping and its kernels on codes) and the quantizer's requantization scales
// compute with them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "orvane-utils/dyadic.h"

namespace orvane {

using i128 = __int128;
using u128 = unsigned __int128;

namespace wide {

inline u128 magnitude(i128 v) { return v < 0 ? u128(0) - static_cast<u128>(v) : static_cast<u128>(v); }

// A magnitude of up to 256 bits, least significant limb first.
struct Limbs {
  uint64_t w[4] = {0, 0, 0, 0};

  static Limbs of(u128 v) {
    Limbs x;
    x.w[0] = static_cast<uint64_t>(v);
    x.w[1] = static_cast<uint64_t>(v >> 64);
    return x;
  }
  int bitLength() const {
    for (int k = 3; k >= 0; --k) {
      if (w[k] != 0) return 64 * k + 64 - __builtin_clzll(w[k]);
    }
    return 0;
  }
  bool bit(int64_t i) const { return i >= 0 && i < 256 && ((w[i / 64] >> (i % 64)) & 1) != 0; }
  // Whether any bit below `i` is set.
  bool anyBelow(int64_t i) const {
    for (int64_t k = 0; k < 4 && 64 * k < i; ++k) {
      const int64_t bits = std::min<int64_t>(64, i - 64 * k);
      const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
      if ((w[k] & mask) != 0) return true;
    }
    return false;
  }
  // Bits [start, start + 128).
  u128 bits128(int64_t start) const {
    if (start >= 256) return 0;
    const int64_t k = start / 64, r = start % 64;
    auto limb = [&](int64_t i) -> uint64_t { return i < 4 ? w[i] : 0; };
    const uint64_t low = r == 0 ? limb(k) : (limb(k) >> r) | (limb(k + 1) << (64 - r));
    const uint64_t high = r == 0 ? limb(k + 1) : (limb(k + 1) >> r) | (limb(k + 2) << (64 - r));
    return (u128(high) << 64) | low;
  }
};

// a * b (below 2^192).
inline Limbs product(u128 a, uint64_t b) {
  const u128 low = static_cast<u128>(static_cast<uint64_t>(a)) * b;
  const u128 high = static_cast<u128>(static_cast<uint64_t>(a >> 64)) * b;
  const u128 mid = (low >> 64) + static_cast<uint64_t>(high);
  Limbs p;
  p.w[0] = static_cast<uint64_t>(low);
  p.w[1] = static_cast<uint64_t>(mid);
  p.w[2] = static_cast<uint64_t>((mid >> 64) + (high >> 64));
  return p;
}

// a * b (below 2^256).
inline Limbs product(u128 a, u128 b) {
  const Limbs low = product(a, static_cast<uint64_t>(b)), high = product(a, static_cast<uint64_t>(b >> 64));
  Limbs p;
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(low.w[i]) + (i >= 1 ? high.w[i - 1] : 0) + carry;
    p.w[i] = static_cast<uint64_t>(s);
    carry = s >> 64;
  }
  return p;
}

// x * 2^k for 0 <= k; the caller keeps the result below 2^256.
inline Limbs shiftedLeft(const Limbs& x, int64_t k) {
  Limbs out;
  const int64_t limbs = k / 64, r = k % 64;
  for (int64_t i = 3; i >= limbs; --i) {
    const uint64_t high = x.w[i - limbs] << r;
    const uint64_t low = r != 0 && i - limbs >= 1 ? x.w[i - limbs - 1] >> (64 - r) : 0;
    out.w[i] = high | low;
  }
  return out;
}

// floor(x * 2^-k) for 0 <= k.
inline Limbs shiftedRight(const Limbs& x, int64_t k) {
  Limbs out;
  if (k >= 256) return out;
  const int64_t limbs = k / 64, r = k % 64;
  for (int64_t i = 0; i + limbs < 4; ++i) {
    const uint64_t low = x.w[i + limbs] >> r;
    const uint64_t high = r != 0 && i + limbs + 1 < 4 ? x.w[i + limbs + 1] << (64 - r) : 0;
    out.w[i] = low | high;
  }
  return out;
}

// x * 2^-s rounded half to even; none when it reaches 2^limit (limit <= 126).
inline std::optional<u128> roundShift(const Limbs& x, int64_t s, int limit) {
  s = std::clamp<int64_t>(s, -1024, 1024);  // beyond, x (below 2^256) rounds to 0 or saturates alike
  const int64_t length = x.bitLength();
  if (length == 0) return u128(0);
  if (length - 1 - s >= limit) return std::nullopt;
  if (s <= 0) return x.bits128(0) << (-s);
  u128 q = x.bits128(s);
  if (x.bit(s - 1) && (x.anyBelow(s - 1) || (q & 1) != 0)) ++q;
  if ((q >> limit) != 0) return std::nullopt;
  return q;
}

// How a quotient is rounded to an integer.
enum class Rounding { kNearestEven, kFloor, kCeil };

// n * 2^k / d with the sign `negative`, rounded by `mode`, for a magnitude n
// below 2^256 and 0 < d < 2^127; none when the result's magnitude reaches
// 2^limit (limit <= 125). Exact: the remainder and the bits shifted out of n
// decide the rounding.
inline std::optional<i128> roundedQuotient(const Limbs& n, bool negative, int64_t k, u128 d, Rounding mode,
                                           int limit) {
  // Whether the magnitude is rounded up, given whether the quotient is inexact
  // and how its fraction compares with 1/2.
  const bool toward_up = mode == Rounding::kCeil ? !negative : mode == Rounding::kFloor ? negative : false;
  auto finish = [&](u128 q, bool inexact, int half) -> std::optional<i128> {
    if (mode == Rounding::kNearestEven ? half > 0 || (half == 0 && (q & 1) != 0) : toward_up && inexact) ++q;
    if ((q >> limit) != 0) return std::nullopt;
    return negative ? -static_cast<i128>(q) : static_cast<i128>(q);
  };
  const int64_t length = n.bitLength(), den = BitLength(d);
  if (length == 0) return i128(0);
  // The quotient lies in (2^(length - 1 + k - den), 2^(length + k - den + 1)).
  if (length - 1 + k - den >= limit) return std::nullopt;
  if (length + k - den + 1 <= -1) return finish(0, true, -1);  // below 1/2
  // The dividend n 2^k as an integer and the fraction f it drops (k < 0):
  // 0 none, 1 below 1/2, 2 exactly 1/2, 3 above 1/2.
  Limbs dividend;
  int fraction = 0;
  if (k >= 0) {
    dividend = shiftedLeft(n, k);  // below 2^(limit + den) <= 2^252
  } else {
    dividend = shiftedRight(n, -k);
    if (n.bit(-k - 1)) {
      fraction = n.anyBelow(-k - 1) ? 3 : 2;
    } else if (n.anyBelow(-k - 1)) {
      fraction = 1;
    }
  }
  u128 q = 0, r = 0;
  if (dividend.bitLength() <= 128) {
    const u128 x = dividend.bits128(0);
    q = x / d;
    r = x % d;
  } else {
    // Long division, one bit at a time; r < d < 2^127 throughout.
    for (int64_t b = dividend.bitLength() - 1; b >= 0; --b) {
      r = (r << 1) | (dividend.bit(b) ? 1 : 0);
      q <<= 1;
      if (r >= d) {
        r -= d;
        q |= 1;
      }
    }
  }
  // The quotient is q + (r + f) / d: compare 2 (r + f) with d.
  const u128 twice = r << 1;
  int half = 0;
  switch (fraction) {
    case 0: half = twice > d ? 1 : twice == d ? 0 : -1; break;
    case 1: half = twice >= d ? 1 : -1; break;
    case 2: half = twice + 1 > d ? 1 : twice + 1 == d ? 0 : -1; break;
    default: half = twice + 1 >= d ? 1 : -1; break;
  }
  return finish(q, r != 0 || fraction != 0, half);
}

// The number of a binary floating-point format nearest to mag * 2^-exp with
// the sign `negative`, ties to even, as a double: `precision` significant bits,
// `min_exp` the least exponent of a normal number (below it the subnormals
// keep fewer bits), infinity from 2^(max_exp + 1) on. (53, -1022, 1023) is
// FP64, (24, -126, 127) FP32.
inline double nearestBinary(const Limbs& mag, bool negative, int64_t exp, int precision, int min_exp, int max_exp) {
  const int64_t length = mag.bitLength();
  const double sign = negative ? -1.0 : 1.0;
  if (length == 0) return sign * 0.0;
  const int64_t top = length - 1 - exp;  // mag * 2^-exp lies in [2^top, 2^(top + 1))
  if (top > max_exp) return sign * HUGE_VAL;
  const int64_t bits = top >= min_exp ? precision : precision - (min_exp - top);
  if (bits < 0) return sign * 0.0;
  const int64_t shift = length - bits;
  const u128 q = *roundShift(mag, shift, 126);  // at most 2^bits
  // q * 2^(shift - exp) is a number of the format, or 2^(max_exp + 1).
  if (BitLength(q) - 1 + shift - exp > max_exp) return sign * HUGE_VAL;
  return sign * std::ldexp(static_cast<double>(q), static_cast<int>(shift - exp));
}

}  // namespace wide
}  // namespace orvane
