#include "arrow/json_rows.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/int128.h"

namespace kdb::arrow {

std::string decimal128_to_string(const uint8_t* p, int32_t scale) {
  const Int128 v{Uint128(load<uint64_t>(p + 8), load<uint64_t>(p))};
  const bool negative = v.negative();
  const std::string digits = to_decimal(v.magnitude());
  const bool zero = digits == "0";

  std::string out;
  if (negative) out.push_back('-');
  if (scale == 0) {
    out += digits;
  } else if (scale < 0) {
    if (zero) return "0";
    out += digits;
    out.append(size_t(-int64_t(scale)), '0');
  } else if (size_t(scale) < digits.size()) {
    out.append(digits, 0, digits.size() - size_t(scale));
    out.push_back('.');
    out.append(digits, digits.size() - size_t(scale), std::string::npos);
  } else {
    out += "0.";
    out.append(size_t(scale) - digits.size(), '0');
    out += digits;
  }
  return out;
}

namespace {

// A decimal scale sets how many zeros a text carries; beyond this bound one value would cost
// memory out of all proportion, so such a column fails its batch.
constexpr int32_t kMaxDecimalScale = 4096;

JsonValue finite_or_null(double d) {
  if (std::isnan(d) || std::isinf(d)) return JsonValue();
  return JsonValue(d);
}

bool is_utc(const std::string& tz) {
  return tz.size() == 3 && (tz[0] | 0x20) == 'u' && (tz[1] | 0x20) == 't' && (tz[2] | 0x20) == 'c';
}

// ---- text forms of map keys -------------------------------------------------------------------
// Dates and timestamps: ISO 8601 in the proleptic Gregorian calendar ("2024-03-01",
// "2024-03-01T12:00:00.250Z"; a Timestamp without a zone has no "Z"), the fraction with as many
// digits as the unit has (none, 3, 6 or 9); years outside 0000..9999 get a sign and as many digits
// as they need, so every stored value has a text. Time of day: "HH:MM:SS" and the fraction, hours
// going past 23 and a leading "-" for counts outside one day. Duration: the count and the unit
// symbol ("1500ms", "3s", "12us", "7ns").

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// The remainder that goes with floor_div for b > 0, in [0, b): never formed as a - floor_div * b,
// which leaves the 64-bit range near its ends.
int64_t floor_mod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

std::string two(int64_t v) {
  std::string s = std::to_string(v);
  if (s.size() < 2) s.insert(s.begin(), '0');
  return s;
}

std::string civil_date(int64_t days) {
  // Days since 1970-01-01 to year, month, day (era-based, exact for the whole int64 range used here).
  days += 719468;
  const int64_t era = floor_div(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::string year;
  if (y >= 0 && y <= 9999) {
    year = std::to_string(y);
    year.insert(0, 4 - year.size(), '0');
  } else {
    std::string mag = std::to_string(y < 0 ? -y : y);
    if (mag.size() < 4) mag.insert(0, 4 - mag.size(), '0');
    year = (y < 0 ? "-" : "+") + mag;
  }
  return year + "-" + two(m) + "-" + two(d);
}

int64_t units_per_second(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Millisecond: return 1000;
    case TimeUnit::Microsecond: return 1000000;
    case TimeUnit::Nanosecond: return 1000000000;
  }
  return 1;
}

std::string fraction(int64_t frac, TimeUnit u) {
  int digits = u == TimeUnit::Second        ? 0
               : u == TimeUnit::Millisecond ? 3
               : u == TimeUnit::Microsecond ? 6
                                            : 9;
  if (!digits) return "";
  std::string out(size_t(digits) + 1, '0');
  out[0] = '.';
  for (int k = digits; k > 0 && frac > 0; --k, frac /= 10) out[size_t(k)] = char('0' + frac % 10);
  return out;
}

std::string clock_text(int64_t secs_of_day, int64_t frac, TimeUnit u) {
  return two(secs_of_day / 3600) + ":" + two(secs_of_day / 60 % 60) + ":" + two(secs_of_day % 60) +
         fraction(frac, u);
}

std::string timestamp_text(int64_t count, TimeUnit u, bool utc) {
  const int64_t per = units_per_second(u);
  const int64_t secs = floor_div(count, per);
  const int64_t days = floor_div(secs, 86400);
  return civil_date(days) + "T" + clock_text(floor_mod(secs, 86400), floor_mod(count, per), u) +
         (utc ? "Z" : "");
}

std::string time_text(int64_t count, TimeUnit u) {
  const int64_t per = units_per_second(u);
  // The magnitude as unsigned so that INT64_MIN keeps a text.
  const bool neg = count < 0;
  const uint64_t mag = neg ? uint64_t(0) - uint64_t(count) : uint64_t(count);
  const uint64_t secs = mag / uint64_t(per);
  const uint64_t frac = mag % uint64_t(per);
  std::string hours = std::to_string(secs / 3600);
  if (hours.size() < 2) hours.insert(0, 1, '0');
  std::string s =
      hours + ":" + two(int64_t(secs / 60 % 60)) + ":" + two(int64_t(secs % 60)) + fraction(int64_t(frac), u);
  return neg ? "-" + s : s;
}

const char* unit_symbol(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "ms";
    case TimeUnit::Microsecond: return "us";
    case TimeUnit::Nanosecond: return "ns";
  }
  return "";
}

// ---- the converter tree -------------------------------------------------------------------------

// Built once per column: checks the type, then reads any row without further checks. The few
// failures that depend on the data (a non-null binary value, a null map key) set `error`.
struct Converter {
  const ArrayData* a = nullptr;
  TypeId id = TypeId::Null;
  std::vector<Converter> children;
  std::vector<std::pair<std::string, size_t>> keys;  // Struct: sorted, deduplicated field -> child
  std::string* error = nullptr;
  const std::string* column = nullptr;

  JsonValue get(int64_t i) const;
  std::string key_text(int64_t i) const;

 private:
  JsonValue dictionary_value(int64_t i) const;
  JsonValue list_value(int64_t i) const;
  JsonValue fixed_size_list_value(int64_t i) const;
  JsonValue struct_value(int64_t i) const;
  JsonValue map_value(int64_t i) const;
  JsonValue binary_value() const;
};

Error unsupported(const std::string& column, const std::string& what) {
  return Error(Status::GenericFailure, "column `" + column + "`: " + what + " is not supported");
}

Result<void> build(Converter& c, const ArrayData& a, const std::string& column, std::string* error,
                   bool map_key, int depth);

Result<void> check_map_key(const DataType& t, const std::string& column) {
  switch (t.id) {
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
    case TypeId::Decimal128:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return {};
    default: return unsupported(column, "Map with " + std::string(type_name(t.id)) + " keys");
  }
}

// ---- type checks, one function per type family -------------------------------------------------

Result<void> check_timestamp(const DataType& t, const std::string& column) {
  if (!t.timezone.empty() && !is_utc(t.timezone))
    return unsupported(column, "Timestamp with time zone `" + t.timezone + "`");
  return {};
}

Result<void> check_decimal128(const DataType& t, const std::string& column) {
  if (t.scale > kMaxDecimalScale || t.scale < -kMaxDecimalScale)
    return unsupported(column, "Decimal128 with scale " + std::to_string(t.scale));
  return {};
}

Result<void> check_dictionary(const ArrayData& a, const std::string& column) {
  const ArrayData& d = *a.dictionary;
  if (d.type->id != TypeId::Utf8 && d.type->id != TypeId::LargeUtf8)
    return unsupported(column, "Dictionary of " + std::string(type_name(d.type->id)) + " values");
  for (int64_t k = 0; k < d.length; ++k)
    if (!d.is_valid(k)) return unsupported(column, "Dictionary with a null value");
  return {};
}

// List, LargeList and FixedSizeList: one child converter.
Result<void> build_list(Converter& c, const ArrayData& a, const std::string& column, std::string* error,
                        int depth) {
  c.children.resize(1);
  return build(c.children[0], *a.children[0], column, error, false, depth + 1);
}

Result<void> build_struct(Converter& c, const ArrayData& a, const std::string& column, std::string* error,
                          int depth) {
  c.children.resize(a.children.size());
  std::map<std::string, size_t> by_name;
  for (size_t k = 0; k < a.children.size(); ++k) {
    TRY(build(c.children[k], *a.children[k], column, error, false, depth + 1));
    by_name[a.type->children[k].name] = k;
  }
  c.keys.assign(by_name.begin(), by_name.end());
  return {};
}

Result<void> build_map(Converter& c, const ArrayData& a, const std::string& column, std::string* error,
                       int depth) {
  const ArrayData& entries = *a.children[0];
  TRY(check_map_key(*entries.type->children[0].type, column));
  c.children.resize(2);
  TRY(build(c.children[0], *entries.children[0], column, error, true, depth + 1));
  TRY(build(c.children[1], *entries.children[1], column, error, false, depth + 1));
  return {};
}

Result<void> build(Converter& c, const ArrayData& a, const std::string& column, std::string* error,
                   bool map_key, int depth) {
  c.a = &a;
  c.id = a.type->id;
  c.error = error;
  c.column = &column;
  const DataType& t = *a.type;
  switch (t.id) {
    case TypeId::Timestamp: return check_timestamp(t, column);
    case TypeId::Decimal128: return check_decimal128(t, column);
    case TypeId::Dictionary: return check_dictionary(a, column);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: return build_list(c, a, column, error, depth);
    case TypeId::Struct: return build_struct(c, a, column, error, depth);
    case TypeId::Map: return build_map(c, a, column, error, depth);
    case TypeId::Union:
    case TypeId::Interval:
    case TypeId::RunEndEncoded:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal256: return unsupported(column, std::string(type_name(t.id)));
    default: return {};
  }
}

// ---- values, one function per type family -------------------------------------------------------

JsonValue int_value(const ArrayData& a, TypeId id, int64_t i) {
  return visit_integer(id, [&](auto zero) {
    using T = decltype(zero);
    if constexpr (std::is_signed_v<T>)
      return JsonValue(int64_t(a.value<T>(i)));
    else
      return JsonValue(uint64_t(a.value<T>(i)));
  });
}

JsonValue float_value(const ArrayData& a, TypeId id, int64_t i) {
  if (id == TypeId::Float16) return finite_or_null(double(half_to_float(a.value<uint16_t>(i))));
  if (id == TypeId::Float32) return finite_or_null(double(a.value<float>(i)));
  return finite_or_null(a.value<double>(i));
}

// Dates, times of day, timestamps and durations: the stored count.
JsonValue temporal_value(const ArrayData& a, TypeId id, int64_t i) {
  if (id == TypeId::Date32 || id == TypeId::Time32) return JsonValue(int64_t(a.value<int32_t>(i)));
  return JsonValue(a.value<int64_t>(i));
}

// The key of slot i of a dictionary-encoded array (checked against the dictionary when read).
uint64_t dictionary_key(const ArrayData& a, int64_t i) {
  return visit_integer(a.type->index_type, [&](auto zero) { return uint64_t(a.value<decltype(zero)>(i)); });
}

JsonValue Converter::dictionary_value(int64_t i) const {
  return JsonValue(std::string(a->dictionary->bytes(int64_t(dictionary_key(*a, i)))));
}

JsonValue Converter::list_value(int64_t i) const {
  auto [b, e] = id == TypeId::List ? a->range<int32_t>(i) : a->range<int64_t>(i);
  JsonArray out;
  out.reserve(size_t(e - b));
  for (int64_t j = b; j < e; ++j) out.push_back(children[0].get(j));
  return JsonValue(std::move(out));
}

JsonValue Converter::fixed_size_list_value(int64_t i) const {
  const int64_t n = a->type->fixed_size;
  const int64_t b = (a->offset + i) * n;
  JsonArray out;
  out.reserve(size_t(n));
  for (int64_t j = 0; j < n; ++j) out.push_back(children[0].get(b + j));
  return JsonValue(std::move(out));
}

JsonValue Converter::struct_value(int64_t i) const {
  JsonObject out;
  out.reserve(keys.size());
  for (auto& [name, k] : keys) out.emplace_back(name, children[k].get(a->offset + i));
  return JsonValue(std::move(out));
}

JsonValue Converter::map_value(int64_t i) const {
  auto [b, e] = a->range<int32_t>(i);
  const int64_t base = a->children[0]->offset;
  std::map<std::string, JsonValue> entries;
  for (int64_t j = b; j < e; ++j) {
    if (!children[0].a->is_valid(base + j)) {
      if (error->empty()) *error = "column `" + *column + "`: Map with a null key is not supported";
      return JsonValue();
    }
    entries[children[0].key_text(base + j)] = children[1].get(base + j);
  }
  JsonObject out;
  out.reserve(entries.size());
  for (auto& kv : entries) out.emplace_back(kv.first, std::move(kv.second));
  return JsonValue(std::move(out));
}

// Binary values have no row form; the first one met fails the batch.
JsonValue Converter::binary_value() const {
  if (error->empty())
    *error = "column `" + *column + "`: " + std::string(type_name(id)) + " values are not supported";
  return JsonValue();
}

JsonValue Converter::get(int64_t i) const {
  if (!a->is_valid(i)) return JsonValue();
  switch (id) {
    case TypeId::Null: return JsonValue();
    case TypeId::Boolean: return JsonValue(a->bool_value(i));
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return int_value(*a, id, i);
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64: return float_value(*a, id, i);
    case TypeId::Decimal128: return JsonValue(decimal128_to_string(a->value_ptr(i, 16), a->type->scale));
    case TypeId::Date32:
    case TypeId::Time32:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return temporal_value(*a, id, i);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return JsonValue(std::string(a->bytes(i)));
    case TypeId::Dictionary: return dictionary_value(i);
    case TypeId::List:
    case TypeId::LargeList: return list_value(i);
    case TypeId::FixedSizeList: return fixed_size_list_value(i);
    case TypeId::Struct: return struct_value(i);
    case TypeId::Map: return map_value(i);
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary: return binary_value();
    default: return JsonValue();
  }
}

std::string Converter::key_text(int64_t i) const {
  const DataType& t = *a->type;
  switch (id) {
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return std::string(a->bytes(i));
    case TypeId::Decimal128: return decimal128_to_string(a->value_ptr(i, 16), t.scale);
    case TypeId::Date32: return civil_date(a->value<int32_t>(i));
    case TypeId::Date64: return timestamp_text(a->value<int64_t>(i), TimeUnit::Millisecond, false);
    case TypeId::Time32: return time_text(a->value<int32_t>(i), t.unit);
    case TypeId::Time64: return time_text(a->value<int64_t>(i), t.unit);
    case TypeId::Timestamp: return timestamp_text(a->value<int64_t>(i), t.unit, !t.timezone.empty());
    case TypeId::Duration: return std::to_string(a->value<int64_t>(i)) + unit_symbol(t.unit);
    default: return {};
  }
}

Result<std::vector<JsonRow>> convert(const RecordBatch& batch) {
  const Schema& schema = *batch.schema;
  std::map<std::string, size_t> by_name;  // the later of two equal names wins
  for (size_t c = 0; c < schema.fields.size(); ++c) by_name[schema.fields[c].name] = c;
  auto shape = std::make_shared<JsonRowShape>();
  std::vector<size_t> cols;
  for (auto& [name, c] : by_name) {
    shape->keys.push_back(name);
    cols.push_back(c);
  }
  std::string error;
  std::vector<Converter> conv(cols.size());
  for (size_t k = 0; k < cols.size(); ++k)
    TRY(build(conv[k], *batch.columns[cols[k]], schema.fields[cols[k]].name, &error, false, 0));

  std::vector<JsonRow> rows;
  rows.reserve(size_t(batch.num_rows));
  for (int64_t r = 0; r < batch.num_rows; ++r) {
    JsonRow row;
    row.shape = shape;
    row.values.reserve(conv.size());
    for (const Converter& c : conv) row.values.push_back(c.get(r));
    if (!error.empty()) return Error(Status::GenericFailure, std::move(error));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Whether a value of this type (at any depth) can fail its batch.
bool values_can_fail(const DataType& t) {
  switch (t.id) {
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary:
    case TypeId::Map: return true;
    default:
      for (auto& c : t.children)
        if (c.type && values_can_fail(*c.type)) return true;
      return false;
  }
}

Result<void> check_batch(const RecordBatch& batch) {
  if (!batch.schema || batch.schema->fields.size() != batch.columns.size())
    return Error(Status::GenericFailure, "record batch without a matching schema");
  for (auto& c : batch.columns)
    if (!c || c->length < batch.num_rows)
      return Error(Status::GenericFailure, "column shorter than its batch");
  return {};
}

}  // namespace

struct JsonBatchReader::Impl {
  RecordBatch batch;
  std::vector<std::string> keys;
  std::vector<size_t> cols;
  std::vector<Converter> conv;
  std::string error;
};

JsonBatchReader::JsonBatchReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonBatchReader::~JsonBatchReader() = default;

Result<std::shared_ptr<const JsonBatchReader>> JsonBatchReader::open(RecordBatch batch) {
  TRY(check_batch(batch));
  try {
    auto impl = std::make_unique<Impl>();
    impl->batch = std::move(batch);
    const RecordBatch& b = impl->batch;
    const Schema& schema = *b.schema;
    std::map<std::string, size_t> by_name;  // the later of two equal names wins
    for (size_t c = 0; c < schema.fields.size(); ++c) by_name[schema.fields[c].name] = c;
    for (auto& [name, c] : by_name) {
      impl->keys.push_back(name);
      impl->cols.push_back(c);
    }
    impl->conv.resize(impl->cols.size());
    for (size_t k = 0; k < impl->cols.size(); ++k)
      TRY(build(impl->conv[k], *b.columns[impl->cols[k]], schema.fields[impl->cols[k]].name, &impl->error,
                false, 0));
    // Values that can fail are read once here, so that no row of a failing batch is ever handed out.
    for (size_t k = 0; k < impl->cols.size(); ++k) {
      if (!values_can_fail(*b.columns[impl->cols[k]]->type)) continue;
      for (int64_t r = 0; r < b.num_rows && impl->error.empty(); ++r) impl->conv[k].get(r);
      if (!impl->error.empty()) return Error(Status::GenericFailure, std::move(impl->error));
    }
    return std::shared_ptr<const JsonBatchReader>(new JsonBatchReader(std::move(impl)));
  } catch (const std::bad_alloc&) {
    return Error(Status::GenericFailure, "out of memory while building rows");
  }
}

const std::vector<std::string>& JsonBatchReader::keys() const { return impl_->keys; }
const ArrayData& JsonBatchReader::column(size_t key) const { return *impl_->batch.columns[impl_->cols[key]]; }
int64_t JsonBatchReader::num_rows() const { return impl_->batch.num_rows; }
JsonValue JsonBatchReader::get(size_t key, int64_t row) const { return impl_->conv[key].get(row); }

Result<std::vector<JsonRow>> record_batch_to_json_rows(const RecordBatch& batch) {
  TRY(check_batch(batch));
  try {
    return convert(batch);
  } catch (const std::bad_alloc&) {
    return Error(Status::GenericFailure, "out of memory while building rows");
  } catch (const std::length_error&) {
    // More rows than a 32-bit address space can hold: the same as a refused allocation.
    return Error(Status::GenericFailure, "out of memory while building rows");
  }
}

}  // namespace kdb::arrow
