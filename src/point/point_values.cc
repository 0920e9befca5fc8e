#include "point/point_values.h"

#include <algorithm>
#include <cmath>

#include "common/number_text.h"

namespace kdb::point {

namespace {

// Typed read shared by the five getters: I is the FieldValue alternative.
template <std::size_t I, class T = std::variant_alternative_t<I, FieldValue>>
Result<std::optional<T>> typed_read(const PointValues& record, std::string_view name, const char* mismatch) {
  auto it = record.fields.find(name);
  if (it == record.fields.end()) return std::optional<T>();
  if (it->second.index() != I) return generic_failure(mismatch);
  return std::optional<T>(std::get<I>(it->second));
}

// Moves the owning union into the stored form.
FieldValue to_field_value(JsFieldValue&& v) {
  switch (v.index()) {
    case 0: return FieldValue(std::in_place_index<4>, std::get<0>(v));
    case 1: return FieldValue(std::in_place_index<0>, std::get<1>(v));
    case 2: return FieldValue(std::in_place_index<2>, std::get<2>(v));
    case 3: return FieldValue(std::in_place_index<1>, std::get<3>(v));
    default: return FieldValue(std::in_place_index<3>, std::move(std::get<4>(v)));
  }
}

Error out_of_range(double v, const char* range) {
  return Error(Status::InvalidArg, "Value " + number_text(v) + " is out of range for " + range);
}

}  // namespace

void remove_tag(PointValues& record, std::string_view name) {
  auto it = record.tags.find(name);
  if (it != record.tags.end()) record.tags.erase(it);
}

Result<std::optional<double>> get_float_field(const PointValues& record, std::string_view name) {
  return typed_read<0>(record, name, "Field exists but is not a float");
}
Result<std::optional<int64_t>> get_int_field(const PointValues& record, std::string_view name) {
  return typed_read<1>(record, name, "Field exists but is not an integer");
}
Result<std::optional<uint32_t>> get_uinteger_field(const PointValues& record, std::string_view name) {
  return typed_read<2>(record, name, "Field exists but is not an unsigned integer");
}
Result<std::optional<std::string>> get_string_field(const PointValues& record, std::string_view name) {
  return typed_read<3>(record, name, "Field exists but is not a string");
}
Result<std::optional<bool>> get_boolean_field(const PointValues& record, std::string_view name) {
  return typed_read<4>(record, name, "Field exists but is not a boolean");
}

std::optional<PointFieldType> get_field_type(const PointValues& record, std::string_view name) {
  auto it = record.fields.find(name);
  if (it == record.fields.end()) return std::nullopt;
  return field_value_type(it->second);
}

std::optional<JsFieldValueRef> get_field(const PointValues& record, std::string_view name) {
  auto it = record.fields.find(name);
  if (it == record.fields.end()) return std::nullopt;
  const FieldValue& v = it->second;
  switch (v.index()) {
    case 0: return JsFieldValueRef(std::in_place_index<1>, std::get<0>(v));
    case 1: return JsFieldValueRef(std::in_place_index<3>, std::get<1>(v));
    case 2: return JsFieldValueRef(std::in_place_index<2>, std::get<2>(v));
    case 3: return JsFieldValueRef(std::in_place_index<4>, std::string_view(std::get<3>(v)));
    default: return JsFieldValueRef(std::in_place_index<0>, std::get<4>(v));
  }
}

void store_field(PointValues& record, std::string_view name, FieldValue value) {
  auto it = record.fields.lower_bound(name);
  if (it != record.fields.end() && it->first == name) {
    it->second = std::move(value);
  } else {
    record.fields.emplace_hint(it, std::string(name), std::move(value));
  }
}

Result<void> set_field(PointValues& record, std::string_view name, JsFieldValue value,
                       std::optional<PointFieldType> expected) {
  if (expected && *expected != js_field_value_type(value)) {
    static constexpr std::string_view kProvided[] = {"boolean", "float", "unsigned integer", "integer",
                                                     "string"};
    std::string message = "Type mismatch: provided ";
    message += kProvided[value.index()];
    message += " value but expected type ";
    message += point_field_type_debug(*expected);
    return generic_failure(std::move(message));
  }
  store_field(record, name, to_field_value(std::move(value)));
  return {};
}

void set_fields(PointValues& record, std::unordered_map<std::string, JsFieldValue> values) {
  // Sorted aside, then merged in one pass: many fields cost no more than sorting them. Each node is
  // taken out so its key moves into the record instead of being copied.
  std::vector<FieldMap::value_type> entries;
  entries.reserve(values.size());
  while (!values.empty()) {
    auto node = values.extract(values.begin());
    entries.emplace_back(std::move(node.key()), to_field_value(std::move(node.mapped())));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  });
  record.fields.merge_sorted(std::move(entries));
}

Result<void> remove_field(PointValues& record, std::string_view name) {
  auto it = record.fields.find(name);
  if (it == record.fields.end()) return generic_failure("Field '" + std::string(name) + "' not found");
  record.fields.erase(it);
  return {};
}

Result<uint32_t> checked_uint32(double value) {
  // NaN fails both comparisons.
  double t = std::trunc(value);
  if (!(t >= 0.0 && t <= 4294967295.0))
    return out_of_range(value, "an unsigned 32-bit integer (0 to 4294967295)");
  return static_cast<uint32_t>(t);
}

Result<int64_t> checked_int64(double value) {
  // -2^63 is exact as a double and fits; 2^63 is the first double above the range.
  double t = std::trunc(value);
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    return out_of_range(value, "a signed 64-bit integer (-9223372036854775808 to 9223372036854775807)");
  return static_cast<int64_t>(t);
}

}  // namespace kdb::point
