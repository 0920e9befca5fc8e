#include "point/point_common_js.h"

#include <memory>
#include <utility>

namespace kdb::point {

namespace members {

namespace {

Result<napi_value> undefined(napi::Call& call) { return napi::undefined(call.env()); }

std::unique_ptr<PointValues> new_record(std::string measurement) {
  auto record = std::make_unique<PointValues>();
  record->measurement = std::move(measurement);
  return record;
}

template <class Map, class V>
void store(Map& map, std::string_view name, V&& value) {
  auto it = map.lower_bound(name);
  if (it != map.end() && it->first == name) {
    it->second = std::forward<V>(value);
  } else {
    map.emplace_hint(it, std::string(name), std::forward<V>(value));
  }
}

template <class Map>
Result<napi_value> names_to_js(napi_env env, const Map& map) {
  auto entry = map.begin();  // elements are made in order, one per entry
  return napi::to_js_array(env, map.size(), [&](size_t) { return napi::to_js(env, (entry++)->first); });
}

// The typed getters: `Read` is the record's typed read, `ToJs` the conversion of its payload.
template <auto Read, auto ToJs>
Result<napi_value> typed_get(napi::Call& call, PointValues& record) {
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  auto value = TRY(Read(record, name));
  if (!value) return napi::null(call.env());
  return ToJs(call.env(), *value);
}

Result<napi_value> string_to_js(napi_env env, const std::string& text) { return napi::to_js(env, text); }

// The typed setters: `Convert` reads argument 2 as the payload of the field kind `I`.
template <std::size_t I, auto Convert>
Result<napi_value> typed_set(napi::Call& call, PointValues& record) {
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  auto value = TRY(Convert(call.env(), call.arg(1)));
  store_field(record, name, FieldValue(std::in_place_index<I>, std::move(value)));
  return undefined(call);
}

Result<uint32_t> uint32_arg(napi_env env, napi_value value) {
  double d = TRY(napi::double_from_js(env, value));
  return checked_uint32(d);
}

Result<int64_t> int64_arg(napi_env env, napi_value value) {
  double d = TRY(napi::double_from_js(env, value));
  return checked_int64(d);
}

}  // namespace

Result<napi_value> construct(napi::Call& call, const napi::NativeClass& cls) {
  TRY(napi::require_new(call, cls.native_name));
  std::string measurement = TRY(napi::string_from_js(call.env(), call.arg(0)));
  TRY(napi::wrap(call.env(), call.this_arg(), new_record(std::move(measurement)), cls,
                 "Failed to initialize class `constructor`"));
  return call.this_arg();
}

Result<napi_value> from_measurement(napi::Call& call, const napi::NativeClass& cls) {
  napi_env env = call.env();
  auto record = new_record(TRY(napi::string_from_js(env, call.arg(0))));
  napi_value object = nullptr;
  napi_status s;
  {
    // The constructor (ours, or the one a derived class runs down to) returns at once meanwhile.
    napi::FactoryScope scope;
    s = napi_new_instance(env, call.this_arg(), 0, nullptr, &object);
  }
  if (s != napi_ok) return napi::pending_or(env, s, "Failed to create instance of class `fromMeasurement`");
  TRY(napi::wrap(env, object, std::move(record), cls, "Failed to initialize class `fromMeasurement`"));
  return object;
}

Result<napi_value> measurement(napi::Call& call, PointValues& record) {
  if (!record.measurement) return napi::null(call.env());
  return napi::to_js(call.env(), *record.measurement);
}

Result<napi_value> timestamp(napi::Call& call, PointValues& record) {
  if (!record.timestamp) return napi::null(call.env());
  return napi::to_js_uint32(call.env(), *record.timestamp);
}

Result<napi_value> set_timestamp(napi::Call& call, PointValues& record) {
  record.timestamp = TRY(uint32_arg(call.env(), call.arg(0)));
  return undefined(call);
}

Result<napi_value> get_tag(napi::Call& call, PointValues& record) {
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  auto it = record.tags.find(name);
  if (it == record.tags.end()) return napi::null(call.env());
  return napi::to_js(call.env(), it->second);
}

Result<napi_value> set_tag(napi::Call& call, PointValues& record) {
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  std::string value = TRY(napi::string_from_js(call.env(), call.arg(1)));
  store(record.tags, name, std::move(value));
  return undefined(call);
}

Result<napi_value> remove_tag(napi::Call& call, PointValues& record) {
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  point::remove_tag(record, name);
  return undefined(call);
}

Result<napi_value> tag_names(napi::Call& call, PointValues& record) {
  return names_to_js(call.env(), record.tags);
}

Result<napi_value> get_float_field(napi::Call& call, PointValues& record) {
  return typed_get<point::get_float_field, napi::to_js_double>(call, record);
}
Result<napi_value> get_int_field(napi::Call& call, PointValues& record) {
  return typed_get<point::get_int_field, napi::to_js_int64>(call, record);
}
Result<napi_value> get_uinteger_field(napi::Call& call, PointValues& record) {
  return typed_get<point::get_uinteger_field, napi::to_js_uint32>(call, record);
}
Result<napi_value> get_string_field(napi::Call& call, PointValues& record) {
  return typed_get<point::get_string_field, string_to_js>(call, record);
}
Result<napi_value> get_boolean_field(napi::Call& call, PointValues& record) {
  return typed_get<point::get_boolean_field, napi::to_js_bool>(call, record);
}

Result<napi_value> set_float_field(napi::Call& call, PointValues& record) {
  return typed_set<0, napi::double_from_js>(call, record);
}
Result<napi_value> set_int_field(napi::Call& call, PointValues& record) {
  return typed_set<1, int64_arg>(call, record);
}
Result<napi_value> set_uinteger_field(napi::Call& call, PointValues& record) {
  return typed_set<2, uint32_arg>(call, record);
}
Result<napi_value> set_string_field(napi::Call& call, PointValues& record) {
  return typed_set<3, napi::string_from_js>(call, record);
}
Result<napi_value> set_boolean_field(napi::Call& call, PointValues& record) {
  return typed_set<4, napi::bool_from_js>(call, record);
}

Result<napi_value> get_field_type(napi::Call& call, PointValues& record) {
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  return point_field_type_to_js(call.env(), point::get_field_type(record, name));
}

Result<napi_value> set_fields(napi::Call& call, PointValues& record) {
  auto values = TRY(field_values_from_js(call.env(), call.arg(0)));
  point::set_fields(record, std::move(values));
  return undefined(call);
}

Result<napi_value> remove_field(napi::Call& call, PointValues& record) {
  napi::TextBuffer buffer;
  std::string_view name = TRY(napi::text_from_js(call.env(), call.arg(0), buffer));
  TRY(point::remove_field(record, name));
  return undefined(call);
}

Result<napi_value> get_field_names(napi::Call& call, PointValues& record) {
  return names_to_js(call.env(), record.fields);
}

Result<napi_value> has_fields(napi::Call& call, PointValues& record) {
  return napi::to_js_bool(call.env(), !record.fields.empty());
}

}  // namespace members

}  // namespace kdb::point
