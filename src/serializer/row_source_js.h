#pragma once
// The script's side of a row query ("unsafe" and "library"): record batches planned on a worker
// (row_batch.h) arrive through the item channel, each counted as its number of rows; on the
// JavaScript thread each batch becomes typed views of its fixed-width columns, tables of its texts
// and a row builder compiled once per column set, and rows are built from them as they are taken.

#include <memory>

#include "napi/napi.h"
#include "runtime/channel.h"
#include "runtime/query_item.h"
#include "serializer/row_batch.h"

namespace kdb::serializer {

using RowBatchItem = runtime::QueryItem<std::shared_ptr<const PreparedBatch>>;

// The channel weight of an item: a batch counts as its rows, a failure as nothing.
uint64_t row_batch_weight(const RowBatchItem& item);

// The per-batch step of a row query.
void row_batch_step(arrow::RecordBatch batch, RowFlavor flavor,
                    std::function<void(Result<std::vector<std::shared_ptr<const PreparedBatch>>>)> done);

// `on_release` runs once the receiver has been let go (to cancel the call behind it).
Result<napi_value> make_row_batch_stream(napi_env env, runtime::Receiver<RowBatchItem> receiver,
                                         std::function<void()> on_release);

// The JavaScript value of one "unsafe" JSON value.
Result<napi_value> json_value_to_js(napi_env env, arrow::JsonValue&& value);

}  // namespace kdb::serializer
