#pragma once
// Rendering a point record as one line of line protocol.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/enums.h"
#include "point/point_values.h"

namespace kdb::point {

// An escaper: a view of the text and, in its type, the characters that get a backslash before them
// (the backslash always does). Appending it writes the escaped form straight into the output.
// Every special character is ASCII, so going byte by byte over UTF-8 is the same as going by
// scalar values.
template <char... Specials>
struct Escaped {
  std::string_view text;
};
using EscapedMeasurement = Escaped<',', ' '>;
using EscapedKey = Escaped<',', '=', ' '>;
using EscapedStringValue = Escaped<'"'>;

constexpr EscapedMeasurement escape_measurement(std::string_view text) { return {text}; }
constexpr EscapedKey escape_key(std::string_view text) { return {text}; }
constexpr EscapedStringValue escape_string_value(std::string_view text) { return {text}; }

// Writes the escaped text at `out`, which must have room for twice the text's size; returns the
// end of what was written.
template <char... Specials>
inline char* write(char* out, Escaped<Specials...> e) {
  for (const char c : e.text) {
    if (c == '\\' || ((c == Specials) || ...)) *out++ = '\\';
    *out++ = c;
  }
  return out;
}

template <char... Specials>
inline void append(std::string& out, Escaped<Specials...> e) {
  const std::size_t at = out.size();
  out.resize(at + 2 * e.text.size());
  out.resize(static_cast<std::size_t>(write(out.data() + at, e) - out.data()));
}

// The float text: shortest round-trip digits in positional notation, never an exponent; "NaN",
// "inf", "-inf"; negative zero is "-0".
void append_float_text(std::string& out, double value);

// The text of one field value: float text, "<n>i", "<n>u", quoted escaped text, "true"/"false".
void append_field_value(std::string& out, const FieldValue& value);
std::string format_field_value(const FieldValue& value);

// Wall-clock time since the Unix epoch; a clock before the epoch reads as zero.
struct ClockReading {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
};
using ClockFn = ClockReading (*)();
ClockReading read_system_clock();

using DefaultTags = std::unordered_map<std::string, std::string>;

// One line without a terminator, or absent when the record has no measurement or no field.
// Default tags whose names the record lacks come first, in ascending byte order of their names,
// then the record's own tags; tags with an empty name are left out. The stored timestamp is written
// as is; without one the clock is read and scaled by the precision (absent: nanoseconds).
std::optional<std::string> to_line_protocol(const PointValues& record, std::optional<TimeUnitV2> precision,
                                            const DefaultTags* default_tags,
                                            ClockFn clock = read_system_clock);

// The same with default tags already in byte order (the binding's string map form).
std::optional<std::string> to_line_protocol(const PointValues& record, std::optional<TimeUnitV2> precision,
                                            const std::map<std::string, std::string>* default_tags,
                                            ClockFn clock = read_system_clock);

inline std::optional<std::string> to_line_protocol(const PointValues& record,
                                                   std::optional<TimeUnitV2> precision, std::nullptr_t,
                                                   ClockFn clock = read_system_clock) {
  return to_line_protocol(record, precision, static_cast<const DefaultTags*>(nullptr), clock);
}

}  // namespace kdb::point
