#include "serializer/unsafe_serializer.h"

namespace kdb::serializer {

void unsafe_query_task(arrow::RecordBatch batch, std::function<void(Result<std::vector<JsonRow>>)> done) {
  auto rows = arrow::record_batch_to_json_rows(batch);
  if (!rows.ok()) return done(generic_failure("Failed to render a record batch: " + rows.error().reason));
  done(std::move(rows));
}

}  // namespace kdb::serializer
