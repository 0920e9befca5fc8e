#pragma once
// The string enumerations of the client as plain C++. Variant order is the published order: other
// code indexes by it.

#include <string_view>

namespace kdb {

enum class QueryType { Sql, KorvelQl, FlightSql };
enum class TimeUnitV2 { Second, Millisecond, Microsecond, Nanosecond };
enum class TimeUnitV3 { Second, Millisecond, Microsecond, Nanosecond };
enum class Serializer { Unsafe, Library, Raw };

constexpr std::string_view query_type_value(QueryType v) {
  constexpr std::string_view k[] = {"sql", "korvelql", "flight_sql"};
  return k[static_cast<int>(v)];
}
constexpr std::string_view time_unit_v2_value(TimeUnitV2 v) {
  constexpr std::string_view k[] = {"s", "ms", "us", "ns"};
  return k[static_cast<int>(v)];
}
constexpr std::string_view time_unit_v3_value(TimeUnitV3 v) {
  constexpr std::string_view k[] = {"second", "millisecond", "microsecond", "nanosecond"};
  return k[static_cast<int>(v)];
}
constexpr std::string_view serializer_value(Serializer v) {
  constexpr std::string_view k[] = {"unsafe", "library", "raw"};
  return k[static_cast<int>(v)];
}

}  // namespace kdb
