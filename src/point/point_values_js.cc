// The class `PointValues`, the `PointFieldType` enumeration and the field value union at the
// JavaScript boundary.
#include <utility>

#include "point/point_common_js.h"

namespace kdb::point {

namespace {

// Carries points and their field values between JavaScript and the plain C++ record, and publishes
// the class and its field type enumeration. Static initializers register both when the module
// loads, so nothing here has to be called first. A call from script reaches a body that converts
// the arguments, hands them to the record operations and converts the result back. The enum and
// field value converters sit outside the unnamed namespaces, while the two bodies written here and
// the registration stay private. Failures travel back as Result errors through TRY.
constexpr napi::EnumVariant kPointFieldTypeVariants[] = {{"Float", "float"},
                                                         {"Integer", "integer"},
                                                         {"UInteger", "uinteger"},
                                                         {"String", "string"},
                                                         {"Boolean", "boolean"}};

Result<napi_value> define_point_field_type(napi_env env) {
  return napi::define_enum(env, kPointFieldTypeEnum);
}

// Passes the function itself, not its result, so this initializer does not read
// kPointFieldTypeEnum, which is defined further down.
[[maybe_unused]] const bool register_point_field_type = [] {
  napi::register_export("PointFieldType", define_point_field_type);
  return true;
}();

}  // namespace

const napi::EnumDef kPointFieldTypeEnum{"PointFieldType", kPointFieldTypeVariants};

Result<PointFieldType> point_field_type_from_js(napi_env env, napi_value value) {
  return napi::enum_value_from_js<PointFieldType>(env, value, kPointFieldTypeEnum);
}

// An absent type becomes null, not undefined.
Result<napi_value> point_field_type_to_js(napi_env env, std::optional<PointFieldType> type) {
  if (!type) return napi::null(env);
  return napi::to_js(env, point_field_type_value(*type));
}

// The position given to in_place_index must match the member order of JsFieldValue, because
// js_field_value_type derives the stored kind from it. Members 2 and 3 (unsigned and signed
// integer) are never produced here: the number 5 arrives as member 1 and counts as Float. Null,
// undefined, objects and bigints reach the default branch and fail with InvalidArg.
Result<JsFieldValue> js_field_value_from_js(napi_env env, napi_value value) {
  napi_valuetype t;
  TRY(napi::check(napi_typeof(env, value, &t), "Failed to get the type of a value"));
  switch (t) {
    case napi_boolean: return JsFieldValue(std::in_place_index<0>, TRY(napi::bool_from_js(env, value)));
    case napi_number:
      // Every number, integral or not, is the float member.
      return JsFieldValue(std::in_place_index<1>, TRY(napi::double_from_js(env, value)));
    case napi_string: return JsFieldValue(std::in_place_index<4>, TRY(napi::string_from_js(env, value)));
    default:
      return Error(Status::InvalidArg, "Value is non of these types `bool`, `f64`, `u32`, `i64`, `String`, ");
  }
}

// The cases follow the member order of JsFieldValueRef, and the default is member 4, the text.
// That text is borrowed from the record, so the conversion has to happen before the record
// changes.
Result<napi_value> js_field_value_to_js(napi_env env, const JsFieldValueRef& value) {
  switch (value.index()) {
    case 0: return napi::to_js_bool(env, std::get<0>(value));
    case 1: return napi::to_js_double(env, std::get<1>(value));
    case 2: return napi::to_js_uint32(env, std::get<2>(value));
    case 3: return napi::to_js_int64(env, std::get<3>(value));
    default: return napi::to_js(env, std::get<4>(value));
  }
}

// Builds the whole map before anything is stored, so one bad value fails the call with no field
// changed.
Result<std::unordered_map<std::string, JsFieldValue>> field_values_from_js(napi_env env, napi_value object) {
  napi_value names;
  napi_status s = napi_get_property_names(env, object, &names);
  // Listing keys or reading a property can run script code, such as a proxy trap or a getter, and
  // that code may throw. These two statuses therefore go through pending_or instead of the plain
  // check.
  if (s != napi_ok) return napi::pending_or(env, s, "Failed to get property names of given object");
  uint32_t length = 0;
  TRY(napi::check(napi_get_array_length(env, names, &length),
                  "Failed to get property names of given object"));
  std::unordered_map<std::string, JsFieldValue> out;
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value key, item;
    TRY(napi::check(napi_get_element(env, names, i, &key), "Failed to get property names of given object"));
    std::string name = TRY(napi::string_from_js(env, key));
    s = napi_get_property(env, object, key, &item);
    if (s != napi_ok) return napi::pending_or(env, s, "Failed to get property with field `" + name + "`");
    // An undefined property is skipped, but null is not: {a: 1, b: undefined} yields only a, while
    // {a: 1, b: null} fails as a whole.
    if (napi::is_undefined(env, item)) continue;
    JsFieldValue value = TRY(js_field_value_from_js(env, item));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

namespace {

using namespace members;

// Its address, not its value, is passed to both register_class calls, which is how they refer to
// the same class.
const char kPointValuesType = 0;
constexpr napi::NativeClass kPointValuesClass{{0x6b8c1e52a4d7f309ULL, 0x2f51c7a9e3b06d84ULL}, "PointValues"};

// Args is one more than the highest argument index the body reads: set_field reads up to arg(2)
// and is registered with 3. Some names, such as get_float_field, also belong to record operations
// in point_values.h; the Body parameter type selects the overload with the binding signature.
template <std::size_t Args, Body B>
constexpr napi_callback m = member<kPointValuesClass, Args, B>;

Result<napi_value> get_field(napi::Call& call, PointValues& record) {
  // Declared before the view and kept for the whole body, since the name may point into this
  // buffer.
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  // Read and checked, but the lookup is by name alone.
  TRY(napi::optional_from_js<PointFieldType>(call.env(), call.arg(1), point_field_type_from_js));
  // The qualifier is needed: a bare get_field would find this body instead of the record
  // operation. The result borrows from the record and is converted right away.
  auto value = point::get_field(record, name);
  if (!value) return napi::null(call.env());
  return js_field_value_to_js(call.env(), *value);
}

// All three arguments are converted before the record is touched, so an invalid one leaves it
// unchanged. A number is always Float here, so setField("n", 5, "integer") fails with a type
// mismatch and stores nothing.
Result<napi_value> set_field(napi::Call& call, PointValues& record) {
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  JsFieldValue value = TRY(js_field_value_from_js(call.env(), call.arg(1)));
  auto expected =
      TRY(napi::optional_from_js<PointFieldType>(call.env(), call.arg(2), point_field_type_from_js));
  TRY(point::set_field(record, name, std::move(value), expected));
  return napi::undefined(call.env());
}

// Two load-time registrations of the one class: the type alone, then every member in byte order of
// the names (constructor first).
[[maybe_unused]] const bool register_type = [] {
  napi::register_class(&kPointValuesType, "PointValues", {});
  return true;
}();

// Initializers within one source file run from top to bottom, so this registration follows that of
// the bare type.
[[maybe_unused]] const bool register_members = [] {
  // A new member belongs at its byte-order position, where capitals sort before lowercase letters:
  // getTag precedes getUintegerField because T is below U. The accessors pass nullptr in place of
  // a setter; the timestamp is changed through setTimestamp instead.
  napi::register_class(&kPointValuesType, "PointValues",
                       {
                           napi::constructor_record(constructor<kPointValuesClass>),
                           napi::static_method("fromMeasurement", factory<kPointValuesClass>),
                           napi::method("getBooleanField", m<1, get_boolean_field>),
                           napi::method("getField", m<2, get_field>),
                           napi::method("getFieldNames", m<0, get_field_names>),
                           napi::method("getFieldType", m<1, get_field_type>),
                           napi::method("getFloatField", m<1, get_float_field>),
                           napi::method("getIntField", m<1, get_int_field>),
                           napi::method("getStringField", m<1, get_string_field>),
                           napi::method("getTag", m<1, get_tag>),
                           napi::method("getUintegerField", m<1, get_uinteger_field>),
                           napi::method("hasFields", m<0, has_fields>),
                           napi::accessor("measurement", m<0, measurement>, nullptr),
                           napi::method("removeField", m<1, remove_field>),
                           napi::method("removeTag", m<1, remove_tag>),
                           napi::method("setBooleanField", m<2, set_boolean_field>),
                           napi::method("setField", m<3, set_field>),
                           napi::method("setFields", m<1, set_fields>),
                           napi::method("setFloatField", m<2, set_float_field>),
                           napi::method("setIntField", m<2, set_int_field>),
                           napi::method("setStringField", m<2, set_string_field>),
                           napi::method("setTag", m<2, set_tag>),
                           napi::method("setTimestamp", m<1, set_timestamp>),
                           napi::method("setUintegerField", m<2, set_uinteger_field>),
                           napi::accessor("tagNames", m<0, tag_names>, nullptr),
                           napi::accessor("timestamp", m<0, timestamp>, nullptr),
                       });
  return true;
}();

}  // namespace

}  // namespace kdb::point
