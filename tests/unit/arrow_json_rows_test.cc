#include <gtest/gtest.h>

#include <cstring>

#include "arrow/json_rows.h"
#include "common/int128.h"

namespace kdb::arrow {
namespace {

// Decimal128 values as stored: 16 little-endian bytes of a two's complement integer.
std::string dec(Uint128 v, int32_t scale) {
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = uint8_t(v.lo >> (8 * i));
    b[8 + i] = uint8_t(v.hi >> (8 * i));
  }
  return decimal128_to_string(b, scale);
}
Uint128 i128(int64_t v) { return {v < 0 ? UINT64_MAX : 0, uint64_t(v)}; }

TEST(ArrowJsonRows, DecimalRule) {
  const Uint128 max{UINT64_MAX >> 1, UINT64_MAX};  // 2^127 - 1
  const Uint128 min{uint64_t{1} << 63, 0};         // -2^127
  struct {
    Uint128 v;
    int32_t scale;
    std::string text;
  } cases[] = {
      {i128(12345), 2, "123.45"},
      {i128(-5), 2, "-0.05"},
      {i128(500), 2, "5.00"},
      {i128(0), 2, "0.00"},
      {i128(5), -2, "500"},
      {i128(0), -2, "0"},
      {i128(-12), 0, "-12"},
      {i128(0), 0, "0"},
      {i128(5), 1, "0.5"},
      {i128(12), 2, "0.12"},
      {max, 0, "170141183460469231731687303715884105727"},
      {min, 0, "-170141183460469231731687303715884105728"},
      {min + Uint128(1), 0, "-170141183460469231731687303715884105727"},
      {min, 39, "-0.170141183460469231731687303715884105728"},
      {max, 38, "1.70141183460469231731687303715884105727"},
      {min, 1, "-17014118346046923173168730371588410572.8"},
      {-i128(INT64_MIN), 0, "9223372036854775808"},  // crosses into the high half
      {Uint128(1, 0), 0, "18446744073709551616"},
      {i128(-1), -70, "-1" + std::string(70, '0')},
      {max, -40, "170141183460469231731687303715884105727" + std::string(40, '0')},
  };
  for (auto& c : cases) EXPECT_EQ(dec(c.v, c.scale), c.text) << c.text;
}

// A batch may claim up to 2^31 - 1 rows without any column to back them. Where that many rows
// cannot even be addressed (32 bits), the conversion fails as out of memory, as it does where
// the allocation is refused (64 bits), rather than throwing out of the reader.
TEST(ArrowJsonRows, RowsBeyondTheAddressSpaceAreOutOfMemory) {
  if (sizeof(std::size_t) > 4) GTEST_SKIP() << "with 64-bit sizes these rows would be allocated for real";
  RecordBatch b;
  b.schema = std::make_shared<Schema>();
  b.num_rows = INT32_MAX;
  Result<std::vector<JsonRow>> r = std::vector<JsonRow>{};
  ASSERT_NO_THROW(r = record_batch_to_json_rows(b));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, "out of memory while building rows");
}

}  // namespace
}  // namespace kdb::arrow
