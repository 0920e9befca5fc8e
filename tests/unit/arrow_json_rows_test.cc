#include <gtest/gtest.h>

#include "arrow/json_rows.h"

namespace kdb::arrow {
namespace {

std::string dec(__int128 v, int32_t scale) {
  uint8_t b[16];
  std::memcpy(b, &v, 16);
  return decimal128_to_string(b, scale);
}

TEST(ArrowJsonRows, DecimalRule) {
  const __int128 max = (__int128(1) << 126) - 1 + (__int128(1) << 126);
  const __int128 min = -max - 1;
  struct {
    __int128 v;
    int32_t scale;
    std::string text;
  } cases[] = {
      {12345, 2, "123.45"},
      {-5, 2, "-0.05"},
      {500, 2, "5.00"},
      {0, 2, "0.00"},
      {5, -2, "500"},
      {0, -2, "0"},
      {-12, 0, "-12"},
      {0, 0, "0"},
      {5, 1, "0.5"},
      {12, 2, "0.12"},
      {max, 0, "170141183460469231731687303715884105727"},
      {min, 0, "-170141183460469231731687303715884105728"},
      {min, 39, "-0.170141183460469231731687303715884105728"},
      {-1, -70, "-1" + std::string(70, '0')},
      {max, -40, "170141183460469231731687303715884105727" + std::string(40, '0')},
  };
  for (auto& c : cases) EXPECT_EQ(dec(c.v, c.scale), c.text) << c.text;
}

}  // namespace
}  // namespace kdb::arrow
