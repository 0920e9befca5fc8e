/*
 * Answers basic questions about Arrow logical types: how to build a plain one, what to call it in
 * messages, and how many bytes a value takes. The functions share no state and can be called in
 * any order. Those that take an enum need nothing else, while the width lookup takes a whole
 * DataType because some widths depend on its parameters.
 */
#include "arrow/type.h"

namespace kdb::arrow {

// Only the id is set, so every parameter keeps its default: a Timestamp made here is in seconds
// with no timezone. The result is const, so a type that needs other parameters has to be filled in
// before it is shared.
std::shared_ptr<const DataType> make_type(TypeId id) {
  auto t = std::make_shared<DataType>();
  t->id = id;
  return t;
}

std::string_view type_name(TypeId id) {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Decimal32: return "Decimal32";
    case TypeId::Decimal64: return "Decimal64";
    case TypeId::Decimal128: return "Decimal128";
    case TypeId::Decimal256: return "Decimal256";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    case TypeId::Time32: return "Time32";
    case TypeId::Time64: return "Time64";
    case TypeId::Timestamp: return "Timestamp";
    case TypeId::Duration: return "Duration";
    case TypeId::Interval: return "Interval";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Utf8View: return "Utf8View";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    case TypeId::BinaryView: return "BinaryView";
    case TypeId::FixedSizeBinary: return "FixedSizeBinary";
    case TypeId::List: return "List";
    case TypeId::LargeList: return "LargeList";
    case TypeId::FixedSizeList: return "FixedSizeList";
    case TypeId::ListView: return "ListView";
    case TypeId::LargeListView: return "LargeListView";
    case TypeId::Struct: return "Struct";
    case TypeId::Map: return "Map";
    case TypeId::Union: return "Union";
    case TypeId::Dictionary: return "Dictionary";
    case TypeId::RunEndEncoded: return "RunEndEncoded";
  }
  // Reached only by a value outside the enumerators, such as a bad cast.
  return "Unknown";
}

const char* unit_abbreviation(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "ms";
    // Spelled as UTF-8 bytes, so the result does not depend on the source encoding. The hex escape
    // ends at "s", which is not a hex digit.
    case TimeUnit::Microsecond: return "\xC2\xB5s";
    case TimeUnit::Nanosecond: return "ns";
  }
  return "s";
}

// Goes by logical type, so Date32 or Timestamp gives false although stored as an integer. Keep the
// list in step with visit_integer, which treats unlisted ids as uint64_t.
bool is_integer(TypeId id) {
  switch (id) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return true;
    default: return false;
  }
}

// Dictionary gives 0 too; the width of its indices follows from index_type.
int fixed_width_bytes(const DataType& t) {
  switch (t.id) {
    case TypeId::Int8:
    case TypeId::UInt8: return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16: return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::Decimal32: return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Decimal64: return 8;
    case TypeId::Decimal128: return 16;
    case TypeId::Decimal256: return 32;
    case TypeId::Interval:
      switch (t.interval_unit) {
        case IntervalUnit::YearMonth: return 4;
        case IntervalUnit::DayTime: return 8;
        case IntervalUnit::MonthDayNano: return 16;
      }
      // Stops an unknown interval unit from falling through and returning fixed_size.
      return 0;
    case TypeId::FixedSizeBinary: return t.fixed_size;
    default: return 0;
  }
}

}  // namespace kdb::arrow
