#pragma once
#include "client/ticket.h"
#include "napi/napi.h"

namespace kdb::client {

// Reads `database`, `query`, `type`, `params` in that order; the first failure ends the reading.
Result<QueryPayload> query_payload_from_js(napi_env env, napi_value value);

}  // namespace kdb::client
