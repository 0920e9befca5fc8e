#pragma once
#include "napi/napi.h"
#include "serializer/library_value.h"

namespace kdb {

// The type identity of the class `Value`, for the registration that pins its place on `exports`.
extern const char kValueType;

// The JavaScript form of a row value (consumed); an absent value is `null`.
Result<napi_value> value_to_js(napi_env env, Value&& value);
Result<napi_value> value_to_js(napi_env env, OptionalValue&& value);

}  // namespace kdb
