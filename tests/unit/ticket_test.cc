/*
 * Compares the whole text build_ticket returns, so key order and spacing count as well as content.
 */
#include "client/ticket.h"

#include <gtest/gtest.h>

namespace kdb::client {
namespace {

TEST(Ticket, BuildsCompactJsonWithKeysInByteOrder) {
  struct Case {
    QueryPayload payload;
    std::string ticket;
  };
  // An absent query type is written as "sql". Absent params leave the key out, whereas an empty
  // map gives "params":{}. Byte order puts "B" (0x42) before "a" (0x61), whatever order the map
  // was written in.
  const Case cases[] = {
      {{"sensors", "SELECT 1", std::nullopt, std::nullopt},
       R"({"database":"sensors","query_type":"sql","sql_query":"SELECT 1"})"},
      {{"sensors", "SELECT 1", QueryType::FlightSql, std::map<std::string, std::string>{}},
       R"({"database":"sensors","params":{},"query_type":"flightSql","sql_query":"SELECT 1"})"},
      {{"sensors", "SELECT * FROM cpu WHERE host = $host", QueryType::KorvelQl,
        std::map<std::string, std::string>{{"zone", "b"}, {"host", "a1"}}},
       R"({"database":"sensors","params":{"host":"a1","zone":"b"},"query_type":"korvelQl","sql_query":"SELECT * FROM cpu WHERE host = $host"})"},
      {{"", "", QueryType::Sql, std::map<std::string, std::string>{{"a", "1"}, {"B", "2"}}},
       R"({"database":"","params":{"B":"2","a":"1"},"query_type":"sql","sql_query":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_ticket(c.payload), c.ticket);
}

}  // namespace
}  // namespace kdb::client
