// The exact integer arithmetic of orvane-utils/wide_int.h (the host backend's codes,
// the quantizer's requantization scales): quotients rounded half to even, down and up,
// and the floating-point number nearest to a binary fraction, against hand-computed tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane-utils/wide_int.h"

namespace orvane {
namespace {

using wide::Limbs;
using wide::Rounding;

std::string quotientText(std::optional<i128> v) {
  if (!v) return "none";
  const bool negative = *v < 0;
  u128 m = wide::magnitude(*v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return negative ? "-" + digits : digits;
}

u128 powerOfTwo(int e) { return u128(1) << e; }

// x * 2^k + low (k a multiple of nothing in particular), below 2^256.
Limbs shiftedSum(u128 x, int k, u128 low) {
  Limbs out = wide::shiftedLeft(Limbs::of(x), k);
  u128 carry = low;
  for (int i = 0; i < 4 && carry != 0; ++i) {
    const u128 s = u128(out.w[i]) + static_cast<uint64_t>(carry);
    out.w[i] = static_cast<uint64_t>(s);
    carry = (carry >> 64) + (s >> 64);
  }
  return out;
}

TEST(WideInt, QuotientsRoundedEachWay) {
  struct Case {
    const char* what;
    Limbs n;
    int64_t k;
    u128 d;
    // nearest-even, floor, ceil of +n 2^k / d, then of -n 2^k / d
    const char* expected[6];
  };
  const std::vector<Case> cases = {
      {"7/2 = 3.5", Limbs::of(7), 0, 2, {"4", "3", "4", "-4", "-4", "-3"}},
      {"5/2 = 2.5", Limbs::of(5), 0, 2, {"2", "2", "3", "-2", "-3", "-2"}},
      {"11/4 = 2.75", Limbs::of(11), 0, 4, {"3", "2", "3", "-3", "-3", "-2"}},
      {"9/4 = 2.25", Limbs::of(9), 0, 4, {"2", "2", "3", "-2", "-3", "-2"}},
      {"12/4 = 3", Limbs::of(12), 0, 4, {"3", "3", "3", "-3", "-3", "-3"}},
      // bits shifted out of n decide: above, at and below one half
      {"11 / 2^2", Limbs::of(11), -2, 1, {"3", "2", "3", "-3", "-3", "-2"}},
      {"10 / 2^2", Limbs::of(10), -2, 1, {"2", "2", "3", "-2", "-3", "-2"}},
      {"14 / 2^2", Limbs::of(14), -2, 1, {"4", "3", "4", "-4", "-4", "-3"}},
      {"9 / 2^2", Limbs::of(9), -2, 1, {"2", "2", "3", "-2", "-3", "-2"}},
      // a half shifted out, with the remainder: 13/6, 17/6, 15/6 and 21/6
      {"13/6", Limbs::of(13), -1, 3, {"2", "2", "3", "-2", "-3", "-2"}},
      {"17/6", Limbs::of(17), -1, 3, {"3", "2", "3", "-3", "-3", "-2"}},
      {"15/6 = 2.5", Limbs::of(15), -1, 3, {"2", "2", "3", "-2", "-3", "-2"}},
      {"21/6 = 3.5", Limbs::of(21), -1, 3, {"4", "3", "4", "-4", "-4", "-3"}},
      {"3 2^4 / 5 = 9.6", Limbs::of(3), 4, 5, {"10", "9", "10", "-10", "-10", "-9"}},
      // below one half whatever the digits: 1/32
      {"1 / 2^5", Limbs::of(1), -5, 1, {"0", "0", "1", "0", "-1", "0"}},
      {"1 / (3 2^100)", Limbs::of(1), -100, 3, {"0", "0", "1", "0", "-1", "0"}},
      {"0", Limbs::of(0), 7, 3, {"0", "0", "0", "0", "0", "0"}},
      // dividends beyond 128 bits: long division
      {"(2^200 + 2^109 + 1) / 2^110", shiftedSum(1, 200, powerOfTwo(109) + 1), 0, powerOfTwo(110),
       {"1237940039285380274899124225", "1237940039285380274899124224", "1237940039285380274899124225",
        "-1237940039285380274899124225", "-1237940039285380274899124225", "-1237940039285380274899124224"}},
      {"(2^200 + 2^109) / 2^110 = 2^90 + 1/2", shiftedSum(1, 200, powerOfTwo(109)), 0, powerOfTwo(110),
       {"1237940039285380274899124224", "1237940039285380274899124224", "1237940039285380274899124225",
        "-1237940039285380274899124224", "-1237940039285380274899124225", "-1237940039285380274899124224"}},
      {"(3 2^200 + 2^101) / (3 2^100) = 2^100 + 2/3", shiftedSum(3, 200, powerOfTwo(101)), 0, 3 * powerOfTwo(100),
       {"1267650600228229401496703205377", "1267650600228229401496703205376",
        "1267650600228229401496703205377", "-1267650600228229401496703205377",
        "-1267650600228229401496703205377", "-1267650600228229401496703205376"}},
  };
  for (const Case& c : cases) {
    int k = 0;
    for (bool negative : {false, true}) {
      for (Rounding mode : {Rounding::kNearestEven, Rounding::kFloor, Rounding::kCeil}) {
        EXPECT_EQ(quotientText(wide::roundedQuotient(c.n, negative, c.k, c.d, mode, 120)), c.expected[k])
            << c.what << (negative ? ", negative" : "") << ", mode " << static_cast<int>(mode);
        ++k;
      }
    }
  }
}

// Every n * 2^k / d of small n, k and d, each way, against the quotient of the
// integers n 2^max(k, 0) and d 2^max(-k, 0) rounded here: the remainder and the
// bits k shifts out of n together decide, ties included (13 / 2^2 / 2 = 1.625,
// whose remainder is exactly d/2 with bits below one half shifted out, is 2).
TEST(WideInt, QuotientsOfSmallNumbersAgainstIntegerDivision) {
  EXPECT_EQ(quotientText(wide::roundedQuotient(Limbs::of(13), false, -2, 2, Rounding::kNearestEven, 120)), "2");
  for (int64_t n = 0; n < 300; ++n) {
    for (int64_t k = -9; k <= 4; ++k) {
      for (int64_t d = 1; d <= 24; ++d) {
        const int64_t num = n << std::max<int64_t>(k, 0), den = d << std::max<int64_t>(-k, 0);
        const int64_t q = num / den, r = num % den;
        const int64_t nearest = 2 * r > den || (2 * r == den && q % 2 == 1) ? q + 1 : q;
        const int64_t up = r != 0 ? q + 1 : q;
        for (bool negative : {false, true}) {
          const int64_t sign = negative ? -1 : 1;
          // floor of a negative quotient is minus the ceiling of its magnitude
          const std::vector<std::pair<Rounding, int64_t>> expected = {
              {Rounding::kNearestEven, sign * nearest},
              {Rounding::kFloor, negative ? -up : q},
              {Rounding::kCeil, negative ? -q : up}};
          for (const auto& [mode, value] : expected) {
            const std::optional<i128> got = wide::roundedQuotient(Limbs::of(static_cast<u128>(n)), negative, k,
                                                                  static_cast<u128>(d), mode, 120);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(static_cast<int64_t>(*got), value)
                << n << " * 2^" << k << " / " << d << (negative ? ", negative" : "") << ", mode "
                << static_cast<int>(mode);
          }
        }
      }
    }
  }
}

TEST(WideInt, QuotientsReachingTheLimitAreNone) {
  // 2^10 itself, 1023.5 rounded up to it, and 1023.5 rounded down below it
  EXPECT_EQ(quotientText(wide::roundedQuotient(Limbs::of(1024), false, 0, 1, Rounding::kFloor, 10)), "none");
  EXPECT_EQ(quotientText(wide::roundedQuotient(Limbs::of(2047), true, -1, 1, Rounding::kNearestEven, 10)), "none");
  EXPECT_EQ(quotientText(wide::roundedQuotient(Limbs::of(2047), false, -1, 1, Rounding::kFloor, 10)), "1023");
  EXPECT_EQ(quotientText(wide::roundedQuotient(Limbs::of(1023), false, 0, 1, Rounding::kCeil, 10)), "1023");
  // far beyond: 2^250 / 3
  EXPECT_EQ(quotientText(wide::roundedQuotient(shiftedSum(1, 250, 0), false, 0, 3, Rounding::kNearestEven, 125)), "none");
}

TEST(WideInt, NearestFloatingPointNumbers) {
  const double kMinSub = std::numeric_limits<double>::denorm_min();
  const double kMax = std::numeric_limits<double>::max();
  struct Case {
    const char* what;
    Limbs mag;
    bool negative;
    int64_t exp;
    bool single;
    double expected;
  };
  const std::vector<Case> cases = {
      {"3 / 2", Limbs::of(3), false, 1, false, 1.5},
      {"-3 / 2", Limbs::of(3), true, 1, false, -1.5},
      {"2^53 + 1: tie, to even", Limbs::of(powerOfTwo(53) + 1), false, 0, false, 9007199254740992.0},
      {"2^53 + 3: tie, to even", Limbs::of(powerOfTwo(53) + 3), false, 0, false, 9007199254740996.0},
      {"2^53 + 1 + 2^-60: above the tie", shiftedSum(powerOfTwo(53) + 1, 60, 1), false, 60, false, 9007199254740994.0},
      {"2^-1074", Limbs::of(1), false, 1074, false, kMinSub},
      {"2^-1075: tie with 0", Limbs::of(1), false, 1075, false, 0.0},
      {"3 2^-1076", Limbs::of(3), false, 1076, false, kMinSub},
      {"5 2^-1075: tie, to even", Limbs::of(5), false, 1075, false, 2 * kMinSub},
      {"the largest double", Limbs::of(powerOfTwo(53) - 1), false, -971, false, kMax},
      {"(2^54 - 1) 2^970 rounds to 2^1024", Limbs::of(powerOfTwo(54) - 1), false, -970, false, HUGE_VAL},
      {"2^1024", Limbs::of(1), true, -1024, false, -HUGE_VAL},
      {"FP32: 2^24 + 1", Limbs::of(powerOfTwo(24) + 1), false, 0, true, 16777216.0},
      {"FP32: 2^24 + 3", Limbs::of(powerOfTwo(24) + 3), false, 0, true, 16777220.0},
      {"FP32: 2^-149", Limbs::of(1), false, 149, true, std::ldexp(1.0, -149)},
      {"FP32: 2^-150, tie with 0", Limbs::of(1), false, 150, true, 0.0},
      {"FP32: (2^25 - 1) 2^103 rounds to 2^128", Limbs::of(powerOfTwo(25) - 1), false, -103, true, HUGE_VAL},
      {"FP32: 2^200 + 1 over 2^100", shiftedSum(1, 200, 1), false, 100, true, std::ldexp(1.0, 100)},
  };
  for (const Case& c : cases) {
    const double got = c.single ? wide::nearestBinary(c.mag, c.negative, c.exp, 24, -126, 127)
                                : wide::nearestBinary(c.mag, c.negative, c.exp, 53, -1022, 1023);
    EXPECT_EQ(got, c.expected) << c.what;
  }
  EXPECT_TRUE(std::signbit(wide::nearestBinary(Limbs::of(0), true, 0, 53, -1022, 1023)));
}

}  // namespace
}  // namespace orvane
