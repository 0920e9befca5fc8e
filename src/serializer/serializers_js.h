#pragma once
// One road per serializer: send DoGet, start the result task and build the script's stream.
#include <string>

#include "flight/flight_channel.h"
#include "napi/napi.h"
#include "serializer/row_batch.h"

namespace kdb::serializer {

// "unsafe" and "library": a stream of row objects, built as they are taken.
Result<napi_value> run_row_query(napi_env env, const flight::FlightClient& flight, std::string ticket,
                                 RowFlavor flavor);
// "raw": a stream of Arrow IPC buffers, one whole stream per record batch.
Result<napi_value> run_raw_query(napi_env env, const flight::FlightClient& flight, std::string ticket);

}  // namespace kdb::serializer
