#pragma once
// The script's side of a row query ("unsafe" and "library"): record batches planned on a worker
// (row_batch.h) arrive through the item channel, each counted as its number of rows; on the
// JavaScript thread each batch becomes typed views of its fixed-width columns, tables of its texts
// and a row builder compiled once per column set, and rows are built from them as they are taken.

#include "arrow/json_rows.h"
#include "napi/napi.h"

namespace kdb::serializer {

// The JavaScript value of one "unsafe" JSON value.
Result<napi_value> json_value_to_js(napi_env env, arrow::JsonValue&& value);

}  // namespace kdb::serializer
