#pragma once
// The row value of the "library" serializer: a tagged value that keeps the Arrow type it came
// from. Every value owns its payload; nothing refers to Arrow buffers.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kdb {

struct Value;

namespace value {
struct Int32WithUnit {
  int32_t count;
  std::string unit;
};
struct Int64WithUnit {
  int64_t count;
  std::string unit;
};
struct Float16 {
  float widened;  // the half-precision value, widened exactly
};
struct StringView {
  std::string text;
};
struct String {
  std::string text;
};
struct Date32 {
  int32_t days;
};
struct Date64 {
  int64_t millis;
};
struct FixedSizeList {
  std::vector<Value> items;
};
struct List {
  std::vector<Value> items;
};
struct Null {};
struct Unsupported {};
}  // namespace value

// The variants in their declared order.
using ValueVariant =
    std::variant<value::Int32WithUnit, value::Int64WithUnit, int8_t, int16_t, int32_t, int64_t, uint8_t,
                 uint16_t, uint32_t, uint64_t, value::Float16, float, double, value::StringView,
                 value::String, bool, value::Date32, value::Date64, value::FixedSizeList, value::List,
                 value::Null, value::Unsupported>;

struct Value {
  ValueVariant v;

  Value() : v(value::Null{}) {}
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Value>)
  Value(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit from any variant payload
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
};

// A row entry: absent for a null slot of a column with a per-row rule.
using OptionalValue = std::optional<Value>;

// An independent copy: texts and element lists are copied, nothing is shared.
Value clone_value(const Value& value);
OptionalValue clone_value(const OptionalValue& value);

// The text of a count with its unit: "-5_ms".
std::string count_unit_text(int64_t count, const std::string& unit);

}  // namespace kdb
