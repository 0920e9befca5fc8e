#pragma once
#include "lib/value.h"
#include "napi/napi.h"

namespace kdb {

// The JavaScript form of a row value (consumed); an absent value is `null`.
Result<napi_value> value_to_js(napi_env env, Value&& value);
Result<napi_value> value_to_js(napi_env env, OptionalValue&& value);

}  // namespace kdb
