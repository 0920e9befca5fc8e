#include "serializer/raw_serializer.h"

namespace kdb::serializer {

void raw_query_task(arrow::RecordBatch batch, std::function<void(Result<std::vector<IpcChunk>>)> done) {
  auto chunk = arrow::serialize_batch_to_ipc(batch);
  if (!chunk.ok())
    return done(generic_failure("Failed to write a record batch as Arrow IPC: " + chunk.error().reason));
  std::vector<IpcChunk> items;
  items.push_back(std::move(chunk).value());
  done(std::move(items));
}

}  // namespace kdb::serializer
