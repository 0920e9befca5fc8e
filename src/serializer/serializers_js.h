#pragma once
// One road per serializer: send DoGet, start the result task and build the script's stream.
#include <string>

#include "flight/flight_channel.h"
#include "napi/napi.h"

namespace kdb::serializer {

Result<napi_value> run_unsafe_query(napi_env env, const flight::FlightClient& flight, std::string ticket);
Result<napi_value> run_raw_query(napi_env env, const flight::FlightClient& flight, std::string ticket);
Result<napi_value> run_library_query(napi_env env, const flight::FlightClient& flight, std::string ticket);

}  // namespace kdb::serializer
