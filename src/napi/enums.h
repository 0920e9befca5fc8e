#pragma once
// The client's string enumerations on `exports`, and their readers. They keep the client's
// namespace, where their readers are used.

#include "common/enums.h"
#include "napi/string_enum.h"

namespace kdb::client {

extern const napi::EnumDef kQueryTypeEnum;
extern const napi::EnumDef kTimeUnitV2Enum;
extern const napi::EnumDef kTimeUnitV3Enum;
extern const napi::EnumDef kSerializerEnum;

Result<QueryType> query_type_from_js(napi_env env, napi_value value);
Result<TimeUnitV2> time_unit_v2_from_js(napi_env env, napi_value value);
Result<TimeUnitV3> time_unit_v3_from_js(napi_env env, napi_value value);
Result<Serializer> serializer_from_js(napi_env env, napi_value value);

}  // namespace kdb::client
