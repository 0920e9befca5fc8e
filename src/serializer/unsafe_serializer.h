#pragma once
// The "unsafe" serializer (the default): one JSON-like row per record-batch row.
#include "arrow/json_rows.h"
#include "query/query_processor.h"

namespace kdb::serializer {

using JsonRow = arrow::JsonRow;

void unsafe_query_task(arrow::RecordBatch batch, std::function<void(Result<std::vector<JsonRow>>)> done);

}  // namespace kdb::serializer
