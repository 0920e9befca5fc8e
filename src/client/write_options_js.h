#pragma once
#include "napi/napi.h"
#include "write/write.h"

namespace kdb::client {

// Reads `precision`, `headers`, `gzip` (required), `noSync`, `defaultTags` in that order.
Result<write::WriteOptions> write_options_from_js(napi_env env, napi_value value);
Result<write::Precision> precision_from_js(napi_env env, napi_value value);

}  // namespace kdb::client
