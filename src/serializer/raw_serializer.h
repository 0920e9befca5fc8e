#pragma once
// The "raw" serializer: one complete Arrow IPC stream per record batch.
#include <functional>
#include <vector>

#include "arrow/ipc_writer.h"
#include "common/result.h"

namespace kdb::serializer {

using IpcChunk = arrow::ByteBuffer;

void raw_query_task(arrow::RecordBatch batch, std::function<void(Result<std::vector<IpcChunk>>)> done);

}  // namespace kdb::serializer
