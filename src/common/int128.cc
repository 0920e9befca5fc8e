#include "common/int128.h"

#include <charconv>
#include <cstring>

namespace kdb {

char* write_decimal(char* out, Uint128 v) {
  if (v.hi == 0) return std::to_chars(out, out + 20, v.lo).ptr;
  // Base 10^9 groups, least significant first: 39 digits need at most five.
  constexpr uint32_t kGroup = 1000000000u;
  uint32_t groups[5];
  int n = 0;
  do {
    const DivMod128 d = divmod(v, kGroup);
    groups[n++] = d.remainder;
    v = d.quotient;
  } while (v != Uint128(0));
  out = std::to_chars(out, out + 10, groups[n - 1]).ptr;
  for (int i = n - 2; i >= 0; --i) {
    char buf[9];
    char* end = std::to_chars(buf, buf + sizeof buf, groups[i]).ptr;
    const std::size_t len = std::size_t(end - buf);
    std::memset(out, '0', sizeof buf - len);
    std::memcpy(out + (sizeof buf - len), buf, len);
    out += sizeof buf;
  }
  return out;
}

std::string to_decimal(Uint128 v) {
  char buf[kUint128Digits];
  return std::string(buf, std::size_t(write_decimal(buf, v) - buf));
}

std::string to_decimal(Int128 v) {
  char buf[kUint128Digits + 1];
  char* p = buf;
  if (v.negative()) *p++ = '-';
  return std::string(buf, std::size_t(write_decimal(p, v.magnitude()) - buf));
}

}  // namespace kdb
