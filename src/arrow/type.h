#pragma once
// Arrow logical types, fields and schemas as this module holds them: a flat description made
// from (and written back to) the IPC schema message.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kdb::arrow {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  Interval,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
  FixedSizeBinary,
  List,
  LargeList,
  FixedSizeList,
  ListView,
  LargeListView,
  Struct,
  Map,
  Union,
  Dictionary,
  RunEndEncoded,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };

enum class UnionMode : uint8_t { Sparse, Dense };

struct DataType;

// Custom key-value metadata of a schema or a field, in the order the message lists it.
using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

struct Field {
  std::string name;
  bool nullable = true;
  std::shared_ptr<const DataType> type;
  KeyValueMetadata metadata = {};
};

struct DataType {
  TypeId id = TypeId::Null;
  TimeUnit unit = TimeUnit::Second;  // Time32/Time64/Timestamp/Duration
  IntervalUnit interval_unit = IntervalUnit::YearMonth;
  std::string timezone;                      // Timestamp; empty = none
  int32_t precision = 0, scale = 0;          // Decimal*
  int32_t bit_width = 0;                     // integer and decimal widths, in bits
  int32_t fixed_size = 0;                    // FixedSizeBinary byte width, FixedSizeList size
  bool keys_sorted = false;                  // Map
  UnionMode union_mode = UnionMode::Sparse;  // Union
  std::vector<int32_t> type_codes;           // Union: the code of each child, in child order
  std::vector<Field> children;               // nested types; Map: one Struct child {key, value}

  // Dictionary: `id` is TypeId::Dictionary, index_type an integer type, value_type the values'.
  TypeId index_type = TypeId::Int32;
  int64_t dictionary_id = 0;
  bool ordered = false;
  std::shared_ptr<const DataType> value_type;
};

struct Schema {
  std::vector<Field> fields;
  KeyValueMetadata metadata = {};
};

std::shared_ptr<const DataType> make_type(TypeId id);

// "Int32", "Timestamp", ... for messages.
std::string_view type_name(TypeId id);

// The unit's symbol in the values rows carry: "s", "ms", "\xC2\xB5s" (the micro sign), "ns".
const char* unit_abbreviation(TimeUnit unit);

// Byte width of a fixed-width value (0 for anything else; Boolean is bit-packed and gives 0).
int fixed_width_bytes(const DataType& type);

bool is_integer(TypeId id);

// Calls `f` with a zero of the C++ type an integer type stores; UInt64 and anything that is not an
// integer give uint64_t, so callers that may meet other types test is_integer first.
template <class F>
auto visit_integer(TypeId id, F&& f) {
  switch (id) {
    case TypeId::Int8: return f(int8_t{});
    case TypeId::Int16: return f(int16_t{});
    case TypeId::Int32: return f(int32_t{});
    case TypeId::Int64: return f(int64_t{});
    case TypeId::UInt8: return f(uint8_t{});
    case TypeId::UInt16: return f(uint16_t{});
    case TypeId::UInt32: return f(uint32_t{});
    default: return f(uint64_t{});
  }
}

}  // namespace kdb::arrow
