#include "point/line_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/int128.h"
#include "common/wall_clock.h"

namespace kdb::point {

namespace {

// The line is written through a raw cursor into a buffer sized once from an upper bound, so no
// piece pays for a capacity check; the string is cut to length at the end.

using DefaultTag = std::pair<const std::string, std::string>;

constexpr std::size_t kInt64Text = 20;   // "-9223372036854775808"
constexpr std::size_t kUint32Text = 10;  // "4294967295"

char* write_literal(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

template <class Int>
char* write_int(char* out, Int v) {
  return std::to_chars(out, out + kInt64Text, v).ptr;
}

// At most: sign, "0.", the zeros before or after the digits (one per decimal order of magnitude
// of the binary exponent, rounded up), 17 digits and slack.
std::size_t float_text_bound(double v) {
  if (!std::isfinite(v) || v == 0) return 4;
  const int e2 = std::ilogb(v);
  return 24 + static_cast<std::size_t>(std::abs(e2)) * 78 / 256;
}

char* write_float_text(char* out, double value) {
  if (std::isnan(value)) return write_literal(out, "NaN");
  if (std::isinf(value)) return write_literal(out, value < 0 ? "-inf" : "inf");
  // Shortest round-trip digits come from the scientific form "d[.ddd]e±XX"; the fixed form would
  // print the exact binary value of large numbers, so the digits are placed here instead.
  char buf[40];
  const char* const end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e' && n < 24; ++p) digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', static_cast<std::size_t>(-point));
    out += -point;
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    return out + n;
  }
  if (point < n) {
    std::memcpy(out, digits, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, static_cast<std::size_t>(n - point));
    return out + (n - point);
  }
  std::memcpy(out, digits, static_cast<std::size_t>(n));
  out += n;
  std::memset(out, '0', static_cast<std::size_t>(point - n));
  return out + (point - n);
}

std::size_t field_value_bound(const FieldValue& v) {
  switch (v.index()) {
    case 0: return float_text_bound(std::get<0>(v));
    case 1: return kInt64Text + 1;
    case 2: return kUint32Text + 1;
    case 3: return 2 * std::get<3>(v).size() + 2;
    default: return 5;
  }
}

char* write_field_value(char* out, const FieldValue& value) {
  switch (value.index()) {
    case 0: return write_float_text(out, std::get<0>(value));
    case 1:
      out = write_int(out, std::get<1>(value));
      *out++ = 'i';
      return out;
    case 2:
      out = write_int(out, std::get<2>(value));
      *out++ = 'u';
      return out;
    case 3:
      *out++ = '"';
      out = write(out, escape_string_value(std::get<3>(value)));
      *out++ = '"';
      return out;
    default: return write_literal(out, std::get<4>(value) ? "true" : "false");
  }
}

Uint128 clock_timestamp(ClockReading c, std::optional<TimeUnitV2> precision) {
  switch (precision.value_or(TimeUnitV2::Nanosecond)) {
    case TimeUnitV2::Second: return c.seconds;
    case TimeUnitV2::Millisecond: return mul_64x64(c.seconds, 1000u) + Uint128(c.nanoseconds / 1000000u);
    case TimeUnitV2::Microsecond: return mul_64x64(c.seconds, 1000000u) + Uint128(c.nanoseconds / 1000u);
    case TimeUnitV2::Nanosecond: break;
  }
  return mul_64x64(c.seconds, 1000000000u) + Uint128(c.nanoseconds);
}

// ",name=value" for one tag, and the room it may need.
std::size_t tag_bound(std::string_view name, std::string_view value) {
  return 2 * (name.size() + value.size()) + 2;
}
char* write_tag(char* out, std::string_view name, std::string_view value) {
  *out++ = ',';
  out = write(out, escape_key(name));
  *out++ = '=';
  return write(out, escape_key(value));
}

// Default-tag entries the record does not carry, empty names dropped: on the stack for the usual
// handful, on the heap beyond that.
struct MissingDefaults {
  static constexpr std::size_t kSmall = 32;
  const DefaultTag* small[kSmall];
  std::vector<const DefaultTag*> large;
  std::size_t count = 0;

  void push(const DefaultTag* t) {
    if (count < kSmall) {
      small[count++] = t;
      return;
    }
    if (large.empty()) large.assign(small, small + kSmall);
    large.push_back(t);
    ++count;
  }
  const DefaultTag** begin() { return count <= kSmall ? small : large.data(); }
  const DefaultTag** end() { return begin() + count; }
};

void retain_missing_default_tags(const DefaultTags& defaults, const TagMap& own, MissingDefaults& out) {
  for (const auto& entry : defaults) {
    if (entry.first.empty() || own.find(entry.first) != own.end()) continue;
    out.push(&entry);
  }
}

char* append_point_tags(const PointValues& record, char* out) {
  for (const auto& [name, value] : record.tags) {
    if (!name.empty()) out = write_tag(out, name, value);
  }
  return out;
}

// Renders the line. `for_each_default(fn)` calls fn(name, value) for each default tag to write, in
// order; `default_bound` is the room they need.
template <class ForEachDefault>
std::string render(const PointValues& record, std::optional<TimeUnitV2> precision, std::size_t default_bound,
                   ForEachDefault&& for_each_default, ClockFn clock) {
  std::size_t bound = 2 * record.measurement->size() + default_bound + 2 + kUint128Digits;
  for (const auto& [name, value] : record.tags) bound += tag_bound(name, value);
  for (const auto& [name, value] : record.fields) bound += 2 * name.size() + 2 + field_value_bound(value);

  std::string line;
  line.resize(bound);
  char* out = line.data();
  out = write(out, escape_measurement(*record.measurement));
  for_each_default([&](std::string_view name, std::string_view value) { out = write_tag(out, name, value); });
  out = append_point_tags(record, out);

  *out++ = ' ';
  bool first = true;
  for (const auto& [name, value] : record.fields) {
    if (!first) *out++ = ',';
    first = false;
    out = write(out, escape_key(name));
    *out++ = '=';
    out = write_field_value(out, value);
  }

  *out++ = ' ';
  if (record.timestamp) {
    out = write_int(out, *record.timestamp);
  } else {
    out = write_decimal(out, clock_timestamp(clock ? clock() : read_system_clock(), precision));
  }
  line.resize(static_cast<std::size_t>(out - line.data()));
  return line;
}

}  // namespace

void append_float_text(std::string& out, double value) {
  const std::size_t at = out.size();
  out.resize(at + float_text_bound(value));
  out.resize(static_cast<std::size_t>(write_float_text(out.data() + at, value) - out.data()));
}

void append_field_value(std::string& out, const FieldValue& value) {
  const std::size_t at = out.size();
  out.resize(at + field_value_bound(value));
  out.resize(static_cast<std::size_t>(write_field_value(out.data() + at, value) - out.data()));
}

std::string format_field_value(const FieldValue& value) {
  std::string out;
  append_field_value(out, value);
  return out;
}

ClockReading read_system_clock() {
  // Seconds and nanoseconds apart: a nanosecond count in 64 bits ends in 2262.
  const WallTime t = wall_clock_now();
  if (t.seconds < 0 || t.nanoseconds < 0 || t.nanoseconds >= 1000000000) return {};
  return {uint64_t(t.seconds), uint32_t(t.nanoseconds)};
}

std::optional<std::string> to_line_protocol(const PointValues& record, std::optional<TimeUnitV2> precision,
                                            const DefaultTags* default_tags, ClockFn clock) {
  if (!record.measurement || record.fields.empty()) return std::nullopt;
  MissingDefaults missing;
  std::size_t bound = 0;
  if (default_tags) {
    retain_missing_default_tags(*default_tags, record.tags, missing);
    // The hash map's order is arbitrary; byte order of the names makes lines repeatable.
    std::sort(missing.begin(), missing.end(),
              [](const DefaultTag* a, const DefaultTag* b) { return a->first < b->first; });
    for (const DefaultTag* t : missing) bound += tag_bound(t->first, t->second);
  }
  return render(
      record, precision, bound,
      [&](auto&& write_one) {
        for (const DefaultTag* t : missing) write_one(t->first, t->second);
      },
      clock);
}

std::optional<std::string> to_line_protocol(const PointValues& record, std::optional<TimeUnitV2> precision,
                                            const std::map<std::string, std::string>* default_tags,
                                            ClockFn clock) {
  if (!record.measurement || record.fields.empty()) return std::nullopt;
  if (!default_tags)
    return render(
        record, precision, 0, [](auto&&) {}, clock);
  auto keep = [&](const std::string& name) {
    return !name.empty() && record.tags.find(name) == record.tags.end();
  };
  std::size_t bound = 0;
  for (const auto& [name, value] : *default_tags) {
    if (keep(name)) bound += tag_bound(name, value);
  }
  return render(
      record, precision, bound,
      [&](auto&& write_one) {
        for (const auto& [name, value] : *default_tags) {
          if (keep(name)) write_one(name, value);
        }
      },
      clock);
}

}  // namespace kdb::point
