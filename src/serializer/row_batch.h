#pragma once
// A record batch made ready to be read as rows on the JavaScript thread: each row key gets a plan
// that says how its values are read from the column (a typed view of fixed-width values, a table of
// distinct texts, a constant, or one value at a time through the converter). Rows are built only
// when taken, so what a batch costs follows its bytes, not the rows it claims.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/array.h"
#include "arrow/json_rows.h"
#include "common/result.h"

namespace kdb::serializer {

enum class RowFlavor : uint8_t { Unsafe, Library };

enum class ColumnKind : uint8_t {
  Null,      // null on every row
  Constant,  // `constant` on every row
  Float64,
  Float32,  // Float16 values are widened to it
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Bool,
  Text,       // `texts[index[row]]`
  TextRow,    // texts that hardly repeat, read one row at a time
  Int64Unit,  // the count and `suffix`
  Int32Unit,
  Cell,  // one value at a time
};

struct ColumnPlan {
  ColumnKind kind = ColumnKind::Null;
  const arrow::ArrayData* column = nullptr;  // kept alive by the batch
  bool half = false;                         // Float32 from Float16 values
  bool nullable = false;                     // a null slot reads as null
  bool has_validity = false;                 // this batch's column has a validity bitmap
  std::string constant;
  std::string suffix;
  std::vector<int32_t> index;           // Text
  std::vector<std::string_view> texts;  // Text: views into the batch's buffers
};

struct PreparedBatch {
  RowFlavor flavor = RowFlavor::Unsafe;
  int64_t rows = 0;
  std::vector<std::string> keys;  // in the order the row's properties are set
  std::vector<ColumnPlan> plans;  // one per key
  std::string signature;          // equal signatures read alike (same keys, same plans)
  arrow::RecordBatch batch;
  std::shared_ptr<const arrow::JsonBatchReader> reader;  // "unsafe" cells
  bool has_cells = false;
};

// Plans one batch: "unsafe" keys and values by the JSON row rules (a batch that would fail there
// fails here), "library" keys and values by the column rules. Runs on a worker thread.
Result<std::shared_ptr<const PreparedBatch>> prepare_row_batch(arrow::RecordBatch batch, RowFlavor flavor);

// The text of row `row` of a Utf8, LargeUtf8, Utf8View or Dictionary column (not null).
std::string_view text_at(const arrow::ArrayData& column, int64_t row);

// How many bytes a plan's typed values take per row (Float16 widened), 0 for other kinds.
size_t value_width(ColumnKind kind);

}  // namespace kdb::serializer
