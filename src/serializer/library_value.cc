#include "serializer/library_value.h"

#include <charconv>

namespace kdb {

Value clone_value(const Value& value) {
  // Every payload is a value type that owns its storage, so a member-wise copy shares nothing.
  return Value(value);
}

OptionalValue clone_value(const OptionalValue& value) {
  if (!value) return std::nullopt;
  return clone_value(*value);
}

std::string count_unit_text(int64_t count, const std::string& unit) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, count);
  std::string out(buf, r.ptr);
  out += '_';
  out += unit;
  return out;
}

}  // namespace kdb
