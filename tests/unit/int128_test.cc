/*
 * Checks 128-bit unsigned and signed integers against fixed results: decimal text, 64x64-bit
 * products, wrapping sums and negation, ordering, and division by 32-bit divisors. Values are
 * built from a high and a low 64-bit half, high first, so {1, 0} is 2^64. Most tables sit where a
 * carry, borrow or sign crosses between the halves. The signed tests reuse the unsigned constants
 * as raw two's complement bits.
 */
#include "common/int128.h"

#include <gtest/gtest.h>

#include <string>

namespace kdb {
namespace {

constexpr uint64_t kMax64 = UINT64_MAX;
const Uint128 kMax{kMax64, kMax64};
const Uint128 kTwoTo127{uint64_t{1} << 63, 0};
const Uint128 kTwoTo64{1, 0};

TEST(Uint128, DecimalText) {
  const struct {
    Uint128 v;
    std::string text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {kMax64, "18446744073709551615"},
      {kTwoTo64, "18446744073709551616"},
      {Uint128(0, 1000000000), "1000000000"},
      {kTwoTo127, "170141183460469231731687303715884105728"},
      {kMax, "340282366920938463463374607431768211455"},
      // 10^38: a group of 10^9 that is all zeros inside the number.
      {mul_64x64(10000000000000000000u, 10000000000000000000u), "1" + std::string(38, '0')},
      {mul_64x64(10000000000u, 1000000000u) + Uint128(5), "10000000000000000005"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_decimal(c.v), c.text) << c.text;
}

TEST(Uint128, MultiplyAddCompare) {
  EXPECT_EQ(mul_64x64(kMax64, kMax64), Uint128(kMax64 - 1, 1));  // (2^64-1)^2 = 2^128 - 2^65 + 1
  EXPECT_EQ(mul_64x64(uint64_t{1} << 32, uint64_t{1} << 32), kTwoTo64);
  // (2^32-1)^2 = 2^64 - 2^33 + 1 still fits the low half, so the high half must stay 0.
  EXPECT_EQ(mul_64x64(0xffffffffu, 0xffffffffu), Uint128(0xfffffffe00000001u));
  EXPECT_EQ(mul_64x64(0, kMax64), Uint128(0));
  EXPECT_EQ(mul_64x64(123456789u, 987654321u), Uint128(uint64_t{123456789} * 987654321u));

  EXPECT_EQ(Uint128(kMax64) + Uint128(1), kTwoTo64);  // carry into the high half
  EXPECT_EQ(kMax + Uint128(1), Uint128(0));           // wraps like unsigned arithmetic
  EXPECT_LT(Uint128(kMax64), kTwoTo64);
  EXPECT_LT(Uint128(1, 0), Uint128(1, 1));
  // The high halves decide: 2^127 is larger although the low half of 2^127 - 1 is all ones.
  EXPECT_GT(kTwoTo127, Uint128(kMax64 >> 1, kMax64));
  EXPECT_EQ(-Uint128(0), Uint128(0));
  EXPECT_EQ(-Uint128(1), kMax);
  // Negation is modulo 2^128, and 2^128 - 2^127 = 2^127, so this value is its own negative.
  EXPECT_EQ(-kTwoTo127, kTwoTo127);
}

// The quotient needs both halves, the remainder fits 32 bits: 2^64 = 3 * 0x5555555555555555 + 1. A
// dividend below the divisor, 5 / 7, leaves quotient 0 and remainder 5.
TEST(Uint128, DivideBy32BitDivisors) {
  const struct {
    Uint128 v;
    uint32_t d;
    Uint128 q;
    uint32_t r;
  } cases[] = {
      {kMax, 10, Uint128(0x1999999999999999u, 0x9999999999999999u), 5},
      {kMax, 0xffffffffu, Uint128(0x100000001u, 0x0000000100000001u), 0},
      {kTwoTo64, 3, Uint128(0x5555555555555555u), 1},
      {kTwoTo127, 1000000000u, Uint128(0x225c17d04u, 0xdad2965cc5a02a23u), 884105728u},  // 2^127 / 10^9
      {Uint128(5), 7, Uint128(0), 5},
      {Uint128(0), 1, Uint128(0), 0},
  };
  for (const auto& c : cases) {
    const DivMod128 d = divmod(c.v, c.d);
    EXPECT_EQ(d.quotient, c.q) << to_decimal(c.v) << " / " << c.d;
    EXPECT_EQ(d.remainder, c.r) << to_decimal(c.v) << " % " << c.d;
  }
}

TEST(Int128, SignAndMagnitudeAtTheEdges) {
  const struct {
    Uint128 bits;
    std::string text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {kMax, "-1"},
      {Uint128(kMax64, 0), "-18446744073709551616"},
      {Uint128(kMax64 >> 1, kMax64), "170141183460469231731687303715884105727"},  // 2^127 - 1
      {kTwoTo127, "-170141183460469231731687303715884105728"},                    // -2^127
      {kTwoTo127 + Uint128(1), "-170141183460469231731687303715884105727"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_decimal(Int128{c.bits}), c.text) << c.text;
  // -2^127 has no positive signed counterpart, so the magnitude is unsigned.
  EXPECT_EQ(Int128{kTwoTo127}.magnitude(), kTwoTo127);
}

}  // namespace
}  // namespace kdb
