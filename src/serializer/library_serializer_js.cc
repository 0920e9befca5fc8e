#include "query/result_task.h"
#include "serializer/library_serializer.h"
#include "serializer/row_source_js.h"
#include "serializer/serializers_js.h"

namespace kdb::serializer {

Result<napi_value> run_library_query(napi_env env, const flight::FlightClient& flight, std::string ticket) {
  auto open = TRY(query::fetch_query_stream<std::shared_ptr<const PreparedBatch>>(
      flight, std::move(ticket),
      [](arrow::RecordBatch batch, auto done) {
        row_batch_step(std::move(batch), RowFlavor::Library, std::move(done));
      },
      row_batch_weight));
  return make_row_batch_stream(env, std::move(open.receiver),
                               [call = std::move(open.call)] { call.cancel(); });
}

}  // namespace kdb::serializer
