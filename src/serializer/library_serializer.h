#pragma once
// The "library" serializer: each column of a record batch becomes one optional Value per row, every
// column converted as its own job on the blocking pool, then the columns are put together as rows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array.h"
#include "arrow/type.h"
#include "common/result.h"
#include "serializer/library_value.h"

namespace kdb::serializer {

// One converted column: its name and exactly row-count entries, absent only for a null slot of a
// column whose values are read row by row.
struct ColumnValues {
  std::string name;
  std::vector<OptionalValue> values;
};

// Converts `row_count` rows of `column`. Never fails; a type without a conversion gives
// Value::Unsupported rows. Rows past the column's length (never passed by a batch) are absent.
ColumnValues convert_column(std::shared_ptr<const arrow::ArrayData> column, std::string name,
                            uint64_t row_count);

// The elements of one list row. `elements` views the child range of the row; `element_type` is the
// type of the list's child field; `element_count` is the fixed size of a FixedSizeList row, or none
// to take the range's length. A null element is Value::Null.
std::vector<Value> convert_list_values(const arrow::ArrayData& elements, const arrow::DataType& element_type,
                                       std::optional<uint64_t> element_count);

// Row `row` of a List, LargeList or FixedSizeList column, as convert_column gives it.
OptionalValue convert_list_cell(const arrow::ArrayData& column, int64_t row);

// One result row. The keys are the batch's distinct column names in schema order (a repeated name
// keeps its first position and holds the later column's value); all rows of a batch share them.
struct LibraryRow {
  std::shared_ptr<const std::vector<std::string>> keys;
  std::vector<OptionalValue> values;  // in key order
};

// One column job on the blocking pool: converts the column and lets go of it.
ColumnValues blocking_column_task(std::shared_ptr<const arrow::ArrayData> column, std::string name,
                                  uint64_t row_count);

using ColumnTask =
    std::function<ColumnValues(std::shared_ptr<const arrow::ArrayData>, std::string, uint64_t)>;

// Converts every column at once on the blocking pool and calls `done` (on a worker thread) with the
// batch's rows, all complete, or with the failure of the first column job that ended abnormally.
void batch_to_library_rows(arrow::RecordBatch batch,
                           std::function<void(Result<std::vector<LibraryRow>>)> done);

// The same with another column job (tests use it to make a job fail).
void batch_to_library_rows(arrow::RecordBatch batch,
                           std::function<void(Result<std::vector<LibraryRow>>)> done, ColumnTask column_task);

// The per-batch step of a query whose serializer is "library".
void library_query_task(arrow::RecordBatch batch, std::function<void(Result<std::vector<LibraryRow>>)> done);

}  // namespace kdb::serializer
