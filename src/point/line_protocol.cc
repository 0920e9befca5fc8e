#include "point/line_protocol.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

namespace kdb::point {

namespace {

using DefaultTag = std::pair<const std::string, std::string>;

void append_u128(std::string& out, unsigned __int128 v) {
  char buf[40];  // 2^128 has 39 digits
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

unsigned __int128 clock_timestamp(ClockReading c, std::optional<TimeUnitV2> precision) {
  const unsigned __int128 s = c.seconds;
  const unsigned __int128 n = c.nanoseconds;
  switch (precision.value_or(TimeUnitV2::Nanosecond)) {
    case TimeUnitV2::Second:
      return s;
    case TimeUnitV2::Millisecond:
      return s * 1000u + n / 1000000u;
    case TimeUnitV2::Microsecond:
      return s * 1000000u + n / 1000u;
    case TimeUnitV2::Nanosecond:
      break;
  }
  return s * 1000000000u + n;
}

// Bytes for a field's text when nothing needs escaping; long floats and escapes just grow the string.
std::size_t estimate_value(const FieldValue& v) { return v.index() == 3 ? std::get<3>(v).size() + 2 : 24; }

// Writes ",name=value" for one tag.
void append_tag(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  append(out, escape_key(name));
  out.push_back('=');
  append(out, escape_key(value));
}

// Default-tag entries the record does not carry, empty names dropped. Kept in the caller's buffer:
// `small` for the usual handful, `large` beyond that.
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

template <class Map>
void retain_missing_default_tags(const Map& defaults, const TagMap& own, MissingDefaults& out) {
  for (const auto& entry : defaults) {
    if (entry.first.empty() || own.find(entry.first) != own.end()) continue;
    out.push(&entry);
  }
}

void append_point_tags(const PointValues& record, std::string& out) {
  for (const auto& [name, value] : record.tags) {
    if (!name.empty()) append_tag(out, name, value);
  }
}

// Renders the line; `for_each_default(fn)` calls fn(name, value) for the default tags to write, in order.
template <class ForEachDefault>
std::optional<std::string> render(const PointValues& record, std::optional<TimeUnitV2> precision,
                                  std::size_t default_bytes, ForEachDefault&& for_each_default,
                                  ClockFn clock) {
  if (!record.measurement || record.fields.empty()) return std::nullopt;

  std::size_t size = record.measurement->size() + default_bytes + 2 + 20 + 16;
  for (const auto& [name, value] : record.tags) size += name.size() + value.size() + 2;
  for (const auto& [name, value] : record.fields) size += name.size() + 2 + estimate_value(value);

  std::string out;
  out.reserve(size);
  append(out, escape_measurement(*record.measurement));
  for_each_default([&](std::string_view name, std::string_view value) { append_tag(out, name, value); });
  append_point_tags(record, out);

  out.push_back(' ');
  bool first = true;
  for (const auto& [name, value] : record.fields) {
    if (!first) out.push_back(',');
    first = false;
    append(out, escape_key(name));
    out.push_back('=');
    append_field_value(out, value);
  }

  out.push_back(' ');
  if (record.timestamp) {
    append_int(out, *record.timestamp);
  } else {
    append_u128(out, clock_timestamp(clock ? clock() : read_system_clock(), precision));
  }
  return out;
}

}  // namespace

void append_float_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  // Shortest round-trip digits come from the scientific form "d[.ddd]e±XX"; the fixed form would
  // print the exact binary value of large numbers, so the digits are placed here instead.
  char buf[40];
  const char* const end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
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
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (point < n) {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(n - point));
  } else {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
  }
}

void append_field_value(std::string& out, const FieldValue& value) {
  switch (value.index()) {
    case 0:
      append_float_text(out, std::get<0>(value));
      break;
    case 1:
      append_int(out, std::get<1>(value));
      out.push_back('i');
      break;
    case 2:
      append_int(out, std::get<2>(value));
      out.push_back('u');
      break;
    case 3:
      out.push_back('"');
      append(out, escape_string_value(std::get<3>(value)));
      out.push_back('"');
      break;
    default:
      out.append(std::get<4>(value) ? "true" : "false");
      break;
  }
}

std::string format_field_value(const FieldValue& value) {
  std::string out;
  append_field_value(out, value);
  return out;
}

ClockReading read_system_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return {};
  return {static_cast<uint64_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000)};
}

std::optional<std::string> to_line_protocol(const PointValues& record, std::optional<TimeUnitV2> precision,
                                            const DefaultTags* default_tags, ClockFn clock) {
  if (!record.measurement || record.fields.empty()) return std::nullopt;
  MissingDefaults missing;
  std::size_t bytes = 0;
  if (default_tags) {
    retain_missing_default_tags(*default_tags, record.tags, missing);
    // The hash map's order is arbitrary; byte order of the names makes lines repeatable.
    std::sort(missing.begin(), missing.end(),
              [](const DefaultTag* a, const DefaultTag* b) { return a->first < b->first; });
    for (const DefaultTag* t : missing) bytes += t->first.size() + t->second.size() + 2;
  }
  return render(
      record, precision, bytes,
      [&](auto&& write) {
        for (const DefaultTag* t : missing) write(t->first, t->second);
      },
      clock);
}

std::optional<std::string> to_line_protocol(const PointValues& record, std::optional<TimeUnitV2> precision,
                                            const std::map<std::string, std::string>* default_tags,
                                            ClockFn clock) {
  if (!default_tags) return to_line_protocol(record, precision, nullptr, clock);
  auto keep = [&](const std::string& name) {
    return !name.empty() && record.tags.find(name) == record.tags.end();
  };
  std::size_t bytes = 0;
  for (const auto& [name, value] : *default_tags) {
    if (keep(name)) bytes += name.size() + value.size() + 2;
  }
  return render(
      record, precision, bytes,
      [&](auto&& write) {
        for (const auto& [name, value] : *default_tags) {
          if (keep(name)) write(name, value);
        }
      },
      clock);
}

}  // namespace kdb::point
