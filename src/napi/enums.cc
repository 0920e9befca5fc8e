#include "napi/enums.h"

namespace kdb::client {

namespace {

constexpr napi::EnumVariant kQueryTypeVariants[] = {
    {"Sql", "sql"}, {"KorvelQl", "korvelql"}, {"FlightSql", "flight_sql"}};
constexpr napi::EnumVariant kTimeUnitV2Variants[] = {
    {"Second", "s"}, {"Millisecond", "ms"}, {"Microsecond", "us"}, {"Nanosecond", "ns"}};
constexpr napi::EnumVariant kTimeUnitV3Variants[] = {{"Second", "second"},
                                                     {"Millisecond", "millisecond"},
                                                     {"Microsecond", "microsecond"},
                                                     {"Nanosecond", "nanosecond"}};
constexpr napi::EnumVariant kSerializerVariants[] = {
    {"Unsafe", "unsafe"}, {"Library", "library"}, {"Raw", "raw"}};

Result<napi_value> define_query_type_enum(napi_env env) { return napi::define_enum(env, kQueryTypeEnum); }
Result<napi_value> define_time_unit_v2_enum(napi_env env) { return napi::define_enum(env, kTimeUnitV2Enum); }
Result<napi_value> define_time_unit_v3_enum(napi_env env) { return napi::define_enum(env, kTimeUnitV3Enum); }
Result<napi_value> define_serializer_enum(napi_env env) { return napi::define_enum(env, kSerializerEnum); }

// Load-time registrations, in the order the enumerations appear on `exports`.
[[maybe_unused]] const bool registered = [] {
  napi::register_export("QueryType", define_query_type_enum);
  napi::register_export("TimeUnitV2", define_time_unit_v2_enum);
  napi::register_export("TimeUnitV3", define_time_unit_v3_enum);
  napi::register_export("Serializer", define_serializer_enum);
  return true;
}();

}  // namespace

const napi::EnumDef kQueryTypeEnum{"QueryType", kQueryTypeVariants};
const napi::EnumDef kTimeUnitV2Enum{"TimeUnitV2", kTimeUnitV2Variants};
const napi::EnumDef kTimeUnitV3Enum{"TimeUnitV3", kTimeUnitV3Variants};
const napi::EnumDef kSerializerEnum{"Serializer", kSerializerVariants};

Result<QueryType> query_type_from_js(napi_env env, napi_value value) {
  return napi::enum_value_from_js<QueryType>(env, value, kQueryTypeEnum);
}
Result<TimeUnitV2> time_unit_v2_from_js(napi_env env, napi_value value) {
  return napi::enum_value_from_js<TimeUnitV2>(env, value, kTimeUnitV2Enum);
}
Result<TimeUnitV3> time_unit_v3_from_js(napi_env env, napi_value value) {
  return napi::enum_value_from_js<TimeUnitV3>(env, value, kTimeUnitV3Enum);
}
Result<Serializer> serializer_from_js(napi_env env, napi_value value) {
  return napi::enum_value_from_js<Serializer>(env, value, kSerializerEnum);
}

}  // namespace kdb::client
