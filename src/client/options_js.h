#pragma once
// Readers of the option objects a script passes: the constructor's Flight options, and the
// payload and write options of the calls.

#include "client/ticket.h"
#include "flight/flight_channel.h"
#include "napi/napi.h"
#include "write/write.h"

namespace kdb::client {

// Reads `keepAliveInterval` and `keepAliveTimeout`; a missing one stays unset.
Result<flight::FlightOptions> flight_options_from_js(napi_env env, napi_value value);

// Reads `database`, `query`, `type`, `params` in that order; the first failure ends the reading.
Result<QueryPayload> query_payload_from_js(napi_env env, napi_value value);

// Reads `precision`, `headers`, `gzip` (required), `noSync`, `defaultTags` in that order.
Result<write::WriteOptions> write_options_from_js(napi_env env, napi_value value);
Result<write::Precision> precision_from_js(napi_env env, napi_value value);

}  // namespace kdb::client
