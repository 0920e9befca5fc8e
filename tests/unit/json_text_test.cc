/*
 * Checks that JSON strings come out quoted, with control bytes, quotes and backslashes escaped and
 * other bytes unchanged.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kdb {
namespace {

TEST(JsonText, EscapesStringsMinimally) {
  std::string out;
  append_json_string(out, std::string("q\"\\\n\t\x01\b\f\r/\x7f\xc3\xa9\x1f", 14));
  EXPECT_EQ(out, "\"q\\\"\\\\\\n\\t\\u0001\\b\\f\\r/\x7f\xc3\xa9\\u001f\"");
  out.clear();
  // The explicit length keeps the NUL; a plain literal would end at "a".
  append_json_string(out, std::string("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
}

}  // namespace
}  // namespace kdb
