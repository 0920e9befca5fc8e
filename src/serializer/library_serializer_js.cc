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
    if (row.keys != keys_) {
      TRY(factory_.prepare(*row.keys));
      keys_ = row.keys;
    }
    constexpr size_t kInline = 32;
    napi_value inline_values[kInline];
    std::vector<napi_value> heap_values;
    napi_value* values = inline_values;
    if (row.values.size() > kInline) {
      heap_values.resize(row.values.size());
      values = heap_values.data();
    }
    for (size_t i = 0; i < row.values.size(); ++i)
      values[i] = TRY(value_to_js(env, std::move(row.values[i])));
    return factory_.make(values, row.values.size());
  }

 private:
  RowFactory factory_;
  std::shared_ptr<const std::vector<std::string>> keys_;
};

}  // namespace

Result<napi_value> run_library_query(napi_env env, const client::FlightClient& flight, std::string ticket) {
  auto receiver = TRY(query::fetch_query_stream<LibraryRow>(flight.channel, flight.metadata,
                                                            std::move(ticket), library_query_task));
  return napi::make_channel_stream<LibraryRow>(env, std::move(receiver), LibraryRowToJs(env));
}

}  // namespace kdb::serializer
