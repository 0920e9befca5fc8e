#pragma once
// What the `Point` and `PointValues` classes share: the `PointFieldType` enumeration and the field
// value union at the JavaScript boundary, and the members that are the same in both classes apart
// from the class tag. A member is a body `(call, record)`; `member<Class, N, Body>` makes the host
// callback that unwraps `this` as that class first, so no member serves another class's record.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "napi/napi.h"
#include "napi/string_enum.h"
#include "point/point_values.h"

namespace kdb::point {

// ---- PointFieldType and the field value union ----------------------------------------------------

extern const napi::EnumDef kPointFieldTypeEnum;

Result<PointFieldType> point_field_type_from_js(napi_env env, napi_value value);
// The variant's string value, or `null` when absent.
Result<napi_value> point_field_type_to_js(napi_env env, std::optional<PointFieldType> type);

// A boolean, a number (always as a double) or a string; anything else fails with InvalidArg.
Result<JsFieldValue> js_field_value_from_js(napi_env env, napi_value value);
// The JavaScript form of a stored field: boolean, number or string.
Result<napi_value> js_field_value_to_js(napi_env env, const JsFieldValueRef& value);

// The whole object of field values, converted before anything is stored: its property names in the
// host's order, `undefined` values skipped, every other value through js_field_value_from_js.
Result<std::unordered_map<std::string, JsFieldValue>> field_values_from_js(napi_env env, napi_value object);

// ---- members ------------------------------------------------------------------------------------

namespace members {

using Body = Result<napi_value> (*)(napi::Call& call, PointValues& record);

template <const napi::NativeClass& Class, std::size_t Args, Body B>
napi_value member(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, Args, [](napi::Call& call) -> Result<napi_value> {
    PointValues* record = TRY(napi::unwrap<PointValues>(call.env(), call.this_arg(), Class));
    return B(call, *record);
  });
}

// `new C(measurement)`: returns at once while the factory flag is set (the object then has no record).
Result<napi_value> construct(napi::Call& call, const napi::NativeClass& cls);
template <const napi::NativeClass& Class>
napi_value constructor(napi_env env, napi_callback_info info) {
  if (napi::factory_flag()) return nullptr;
  return napi::callback(env, info, 1, [](napi::Call& call) { return construct(call, Class); });
}

// `C.fromMeasurement(measurement)`: a new object of the class it is called on, wrapped as `cls`.
Result<napi_value> from_measurement(napi::Call& call, const napi::NativeClass& cls);
template <const napi::NativeClass& Class>
napi_value factory(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 1, [](napi::Call& call) { return from_measurement(call, Class); });
}

// Bodies, by member name. Arguments are read in slot order before the record changes.
Result<napi_value> measurement(napi::Call& call, PointValues& record);
Result<napi_value> timestamp(napi::Call& call, PointValues& record);
Result<napi_value> set_timestamp(napi::Call& call, PointValues& record);
Result<napi_value> get_tag(napi::Call& call, PointValues& record);
Result<napi_value> set_tag(napi::Call& call, PointValues& record);
Result<napi_value> remove_tag(napi::Call& call, PointValues& record);
Result<napi_value> tag_names(napi::Call& call, PointValues& record);
Result<napi_value> get_float_field(napi::Call& call, PointValues& record);
Result<napi_value> get_int_field(napi::Call& call, PointValues& record);
Result<napi_value> get_uinteger_field(napi::Call& call, PointValues& record);
Result<napi_value> get_string_field(napi::Call& call, PointValues& record);
Result<napi_value> get_boolean_field(napi::Call& call, PointValues& record);
Result<napi_value> set_float_field(napi::Call& call, PointValues& record);
Result<napi_value> set_int_field(napi::Call& call, PointValues& record);
Result<napi_value> set_uinteger_field(napi::Call& call, PointValues& record);
Result<napi_value> set_string_field(napi::Call& call, PointValues& record);
Result<napi_value> set_boolean_field(napi::Call& call, PointValues& record);
Result<napi_value> get_field_type(napi::Call& call, PointValues& record);
Result<napi_value> set_fields(napi::Call& call, PointValues& record);
Result<napi_value> remove_field(napi::Call& call, PointValues& record);
Result<napi_value> get_field_names(napi::Call& call, PointValues& record);
Result<napi_value> has_fields(napi::Call& call, PointValues& record);

}  // namespace members

}  // namespace kdb::point
