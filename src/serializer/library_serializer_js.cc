#include <vector>

#include "lib/value_js.h"
#include "napi/stream.h"
#include "query/query_processor.h"
#include "serializer/library_serializer.h"
#include "serializer/row_factory_js.h"
#include "serializer/serializers_js.h"

namespace kdb::serializer {

namespace {

// Converts rows on the JavaScript thread; the row factory is remade only when the column set changes.
class LibraryRowToJs {
 public:
  explicit LibraryRowToJs(napi_env env) : factory_(env) {}
  Result<napi_value> operator()(napi_env env, LibraryRow&& row) {
    TRY(factory_.prepare_shared(row.keys, *row.keys));
    return factory_.make_row(row.values, [env](OptionalValue&& v) { return value_to_js(env, std::move(v)); });
  }

 private:
  RowFactory factory_;
};

}  // namespace

Result<napi_value> run_library_query(napi_env env, const client::FlightClient& flight, std::string ticket) {
  auto open = TRY(query::fetch_query_stream<LibraryRow>(flight.channel, flight.metadata,
                                                            std::move(ticket), library_query_task));
  return napi::make_channel_stream<LibraryRow>(env, std::move(open.receiver), LibraryRowToJs(env),
                                               [call = std::move(open.call)] { call.cancel(); });
}

}  // namespace kdb::serializer
