#pragma once
// 128-bit integers as two 64-bit halves, for the few places that need more than 64 bits (decimal
// values of 128 bits, the clock in nanoseconds). Plain 64- and 32-bit arithmetic only, so the
// same code runs where the compiler has no 128-bit type (32-bit ARM).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kdb {

struct Uint128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  constexpr Uint128() = default;
  constexpr Uint128(uint64_t v) : lo(v) {}  // NOLINT: widening, like the built-in types
  constexpr Uint128(uint64_t high, uint64_t low) : hi(high), lo(low) {}

  friend constexpr bool operator==(Uint128, Uint128) = default;
  friend constexpr std::strong_ordering operator<=>(Uint128 a, Uint128 b) {
    return a.hi != b.hi ? a.hi <=> b.hi : a.lo <=> b.lo;
  }
  // Modulo 2^128, as unsigned arithmetic is.
  friend constexpr Uint128 operator+(Uint128 a, Uint128 b) {
    const uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo ? 1u : 0u), lo};
  }
  friend constexpr Uint128 operator~(Uint128 a) { return {~a.hi, ~a.lo}; }
  friend constexpr Uint128 operator-(Uint128 a) { return ~a + Uint128(1); }
};

// The full 128-bit product of two 64-bit values, from four 32x32 partial products.
constexpr Uint128 mul_64x64(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32;
  const uint64_t b0 = b & 0xffffffffu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xffffffffu)};
}

struct DivMod128 {
  Uint128 quotient;
  uint32_t remainder = 0;
};

// Long division by 32-bit digits; `divisor` must not be 0. Each step divides a value below
// divisor * 2^32, which fits 64 bits.
constexpr DivMod128 divmod(Uint128 v, uint32_t divisor) {
  const uint32_t digits[4] = {uint32_t(v.hi >> 32), uint32_t(v.hi), uint32_t(v.lo >> 32), uint32_t(v.lo)};
  uint32_t q[4] = {};
  uint64_t rem = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t cur = (rem << 32) | digits[i];
    q[i] = uint32_t(cur / divisor);
    rem = cur % divisor;
  }
  return {{(uint64_t(q[0]) << 32) | q[1], (uint64_t(q[2]) << 32) | q[3]}, uint32_t(rem)};
}

// Two's complement 128-bit signed integer over the same halves.
struct Int128 {
  Uint128 bits;

  constexpr bool negative() const { return (bits.hi >> 63) != 0; }
  // |v|; the smallest value's magnitude, 2^127, is representable unsigned.
  constexpr Uint128 magnitude() const { return negative() ? -bits : bits; }
};

// Decimal digits (at most 39, no sign) written at `out`; returns the end.
constexpr std::size_t kUint128Digits = 39;
char* write_decimal(char* out, Uint128 v);
std::string to_decimal(Uint128 v);
// With "-" before a negative value.
std::string to_decimal(Int128 v);

}  // namespace kdb
