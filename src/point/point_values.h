#pragma once
// The point record behind the `Point` and `PointValues` classes and the operations both share.
// Plain C++: the binding adapters convert arguments and results around these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/result.h"
#include "point/flat_map.h"

namespace kdb::point {

// The five field kinds, in the order of `FieldValue`'s alternatives.
enum class PointFieldType { Float, Integer, UInteger, String, Boolean };

// The enumeration's JavaScript value: "float", "integer", "uinteger", "string", "boolean".
constexpr std::string_view point_field_type_value(PointFieldType t) {
  constexpr std::string_view k[] = {"float", "integer", "uinteger", "string", "boolean"};
  return k[static_cast<int>(t)];
}

// The variant name used in messages: "Float", "Integer", "UInteger", "String", "Boolean".
constexpr std::string_view point_field_type_debug(PointFieldType t) {
  constexpr std::string_view k[] = {"Float", "Integer", "UInteger", "String", "Boolean"};
  return k[static_cast<int>(t)];
}

// One stored field value; the alternative index is the PointFieldType.
using FieldValue = std::variant<double, int64_t, uint32_t, std::string, bool>;

constexpr PointFieldType field_value_type(const FieldValue& v) {
  return static_cast<PointFieldType>(v.index());
}

// A field value as it crosses the JavaScript boundary. Member order: boolean, float, unsigned
// integer, integer, text. This form owns its text (read from JavaScript).
using JsFieldValue = std::variant<bool, double, uint32_t, int64_t, std::string>;

// The same union borrowing the stored text: the result of `get_field`, valid until the record
// changes.
using JsFieldValueRef = std::variant<bool, double, uint32_t, int64_t, std::string_view>;

// The kind a union member is stored as.
constexpr PointFieldType js_field_value_type(std::size_t member_index) {
  constexpr PointFieldType k[] = {PointFieldType::Boolean, PointFieldType::Float, PointFieldType::UInteger,
                                  PointFieldType::Integer, PointFieldType::String};
  return k[member_index];
}
constexpr PointFieldType js_field_value_type(const JsFieldValue& v) { return js_field_value_type(v.index()); }

// Byte-ordered maps (keys compare as unsigned bytes), looked up by string_view without building
// a key. Sorted arrays: a record's few entries share one allocation.
using TagMap = FlatMap<std::string>;
using FieldMap = FlatMap<FieldValue>;

// The point record. A `Point`'s native object carries the same four fields.
struct PointValues {
  std::optional<uint32_t> timestamp;
  std::optional<std::string> measurement;
  TagMap tags;
  FieldMap fields;
};

// Removes the tag if present; a missing tag is no error.
void remove_tag(PointValues& record, std::string_view name);

// Typed reads: absent when no field has the name, GenericFailure when the field has another kind.
Result<std::optional<double>> get_float_field(const PointValues& record, std::string_view name);
Result<std::optional<int64_t>> get_int_field(const PointValues& record, std::string_view name);
Result<std::optional<uint32_t>> get_uinteger_field(const PointValues& record, std::string_view name);
Result<std::optional<std::string>> get_string_field(const PointValues& record, std::string_view name);
Result<std::optional<bool>> get_boolean_field(const PointValues& record, std::string_view name);

std::optional<PointFieldType> get_field_type(const PointValues& record, std::string_view name);

// The stored value as the borrowed union; absent when no field has the name.
std::optional<JsFieldValueRef> get_field(const PointValues& record, std::string_view name);

// Stores a value under the name, replacing any field of that name whatever its kind. This is what
// the typed setters use; it cannot fail.
void store_field(PointValues& record, std::string_view name, FieldValue value);

// Stores the value as the kind of its member. With an expected kind that differs, fails with
// GenericFailure "Type mismatch: provided <member> value but expected type <Kind>" and stores nothing.
Result<void> set_field(PointValues& record, std::string_view name, JsFieldValue value,
                       std::optional<PointFieldType> expected = std::nullopt);

// set_field without an expected kind for every entry; cannot fail.
void set_fields(PointValues& record, std::unordered_map<std::string, JsFieldValue> values);

// GenericFailure "Field '<name>' not found" when no field has the name.
Result<void> remove_field(PointValues& record, std::string_view name);

// Range-checked number conversions for the binding: truncate toward zero; NaN, the infinities and
// values outside the target range after truncation fail with InvalidArg and a message that shows
// the value and the range.
Result<uint32_t> checked_uint32(double value);
Result<int64_t> checked_int64(double value);

}  // namespace kdb::point
