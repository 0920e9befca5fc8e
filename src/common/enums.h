#pragma once
// The module's string enumerations as plain C++ values, in their declared order, with the texts
// that JavaScript sees. The binding layer builds the JavaScript objects from these.

#include <string_view>

namespace kdb {

enum class QueryType { Sql, KorvelQl, FlightSql };
enum class TimeUnitV2 { Second, Millisecond, Microsecond, Nanosecond };
enum class TimeUnitV3 { Second, Millisecond, Microsecond, Nanosecond };
enum class Serializer { Unsafe, Library, Raw };

constexpr std::string_view query_type_value(QueryType v) noexcept {
  switch (v) {
    case QueryType::Sql: return "sql";
    case QueryType::KorvelQl: return "korvelql";
    case QueryType::FlightSql: return "flight_sql";
  }
  return {};
}

constexpr std::string_view time_unit_v2_value(TimeUnitV2 v) noexcept {
  switch (v) {
    case TimeUnitV2::Second: return "s";
    case TimeUnitV2::Millisecond: return "ms";
    case TimeUnitV2::Microsecond: return "us";
    case TimeUnitV2::Nanosecond: return "ns";
  }
  return {};
}

constexpr std::string_view time_unit_v3_value(TimeUnitV3 v) noexcept {
  switch (v) {
    case TimeUnitV3::Second: return "second";
    case TimeUnitV3::Millisecond: return "millisecond";
    case TimeUnitV3::Microsecond: return "microsecond";
    case TimeUnitV3::Nanosecond: return "nanosecond";
  }
  return {};
}

constexpr std::string_view serializer_value(Serializer v) noexcept {
  switch (v) {
    case Serializer::Unsafe: return "unsafe";
    case Serializer::Library: return "library";
    case Serializer::Raw: return "raw";
  }
  return {};
}

}  // namespace kdb
