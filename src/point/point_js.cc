// The class `Point`: a point record with a settable measurement and timestamp, rendered with
// `toLineProtocol`.
#include <map>
#include <string>
#include <utility>

#include "napi/enums.h"
#include "point/line_protocol.h"
#include "point/point_common_js.h"

namespace kdb::point {

namespace {

using namespace members;

const char kPointType = 0;
constexpr napi::NativeClass kPointClass{{0xd13a5f0e7c2b4986ULL, 0x84e2b6c1f9a0375dULL}, "Point"};

template <std::size_t Args, Body B>
constexpr napi_callback m = member<kPointClass, Args, B>;

// An empty text leaves the measurement as it was.
Result<napi_value> set_measurement(napi::Call& call, PointValues& record) {
  std::string text = TRY(napi::string_from_js(call.env(), call.arg(0)));
  if (!text.empty()) record.measurement = std::move(text);
  return napi::undefined(call.env());
}

Result<napi_value> to_line_protocol(napi::Call& call, PointValues& record) {
  napi_env env = call.env();
  auto precision = TRY(napi::optional_from_js<TimeUnitV2>(env, call.arg(0), client::time_unit_v2_from_js));
  using TagMap = std::map<std::string, std::string>;
  auto default_tags = TRY(napi::optional_from_js<TagMap>(env, call.arg(1), napi::string_map_from_js));
  auto line = point::to_line_protocol(record, precision, default_tags ? &*default_tags : nullptr);
  if (!line) return napi::null(env);
  return napi::to_js(env, *line);
}

// Three load-time registrations of the one class: the type alone, every member in byte order of the
// names (constructor first), the type alone again.
[[maybe_unused]] const bool register_type = [] {
  napi::register_class(&kPointType, "Point", {});
  return true;
}();

[[maybe_unused]] const bool register_members = [] {
  napi::register_class(&kPointType, "Point",
                       {
                           napi::constructor_record(constructor<kPointClass>),
                           napi::static_method("fromMeasurement", factory<kPointClass>),
                           napi::method("getBooleanField", m<1, get_boolean_field>),
                           napi::method("getFieldNames", m<0, get_field_names>),
                           napi::method("getFieldType", m<1, get_field_type>),
                           napi::method("getFloatField", m<1, get_float_field>),
                           napi::method("getIntField", m<1, get_int_field>),
                           napi::method("getStringField", m<1, get_string_field>),
                           napi::method("getTag", m<1, get_tag>),
                           napi::method("getUintegerField", m<1, get_uinteger_field>),
                           napi::method("hasFields", m<0, has_fields>),
                           napi::accessor("measurement", m<0, measurement>, m<1, set_measurement>),
                           napi::method("removeField", m<1, remove_field>),
                           napi::method("removeTag", m<1, remove_tag>),
                           napi::method("setBooleanField", m<2, set_boolean_field>),
                           napi::method("setFields", m<1, set_fields>),
                           napi::method("setFloatField", m<2, set_float_field>),
                           napi::method("setIntField", m<2, set_int_field>),
                           napi::method("setStringField", m<2, set_string_field>),
                           napi::method("setTag", m<2, set_tag>),
                           napi::method("setUintegerField", m<2, set_uinteger_field>),
                           napi::accessor("tagNames", m<0, tag_names>, nullptr),
                           napi::accessor("timestamp", m<0, timestamp>, m<1, set_timestamp>),
                           napi::method("toLineProtocol", m<2, to_line_protocol>),
                       });
  return true;
}();

[[maybe_unused]] const bool register_type_again = [] {
  napi::register_class(&kPointType, "Point", {});
  return true;
}();

}  // namespace

}  // namespace kdb::point
