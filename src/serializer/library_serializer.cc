#include "serializer/library_serializer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "runtime/runtime.h"

namespace kdb::serializer {

namespace {

using arrow::ArrayData;
using arrow::DataType;
using arrow::TimeUnit;
using arrow::TypeId;

constexpr const char kUnsupportedText[] = "<unsupported type>";

std::string copy_bytes(std::string_view bytes) { return std::string(bytes); }

// A list element is null only through a validity bitmap; a Null array has no null elements.
bool element_is_null(const ArrayData& a, int64_t i) {
  if (a.type->id == TypeId::Null || a.buffers.empty() || a.buffers[0].data == nullptr) return false;
  return !arrow::get_bit(a.buffers[0].data, a.offset + i);
}

// The element rules: fewer types than the column rules.
Value element_value(const ArrayData& a, const DataType& type, int64_t i) {
  switch (type.id) {
    case TypeId::Boolean: return a.bool_value(i);
    case TypeId::Int32: return a.value<int32_t>(i);
    case TypeId::Int64: return a.value<int64_t>(i);
    case TypeId::UInt16: return a.value<uint16_t>(i);
    case TypeId::Float32: return a.value<float>(i);
    case TypeId::Float64: return a.value<double>(i);
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return value::String{copy_bytes(a.bytes(i))};
    case TypeId::Utf8View: return value::StringView{copy_bytes(arrow::view_bytes(a, i))};
    default: return value::Unsupported{};
  }
}

// How a column is read: a fill rule gives one value on every row, a per-row rule reads each row.
enum class Rule { Fill, PerRow };

struct ColumnRule {
  Rule rule;
  Value fill;  // the value of a fill rule
};

ColumnRule choose_rule(const DataType& type) {
  switch (type.id) {
    case TypeId::Null: return {Rule::Fill, value::Null{}};
    case TypeId::Time32:
      if (type.unit == TimeUnit::Second || type.unit == TimeUnit::Millisecond) return {Rule::PerRow, {}};
      return {Rule::Fill, value::String{kUnsupportedText}};
    case TypeId::Time64:
      if (type.unit == TimeUnit::Microsecond || type.unit == TimeUnit::Nanosecond) return {Rule::PerRow, {}};
      return {Rule::Fill, value::String{kUnsupportedText}};
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: return {Rule::PerRow, {}};
    default: return {Rule::Fill, value::Unsupported{}};
  }
}

// Appends rows [0, n) of a column with a per-row rule. The loop is chosen once per column.
template <class Read>
void each_row(const ArrayData& a, int64_t n, std::vector<OptionalValue>& out, Read read) {
  const bool has_validity = !a.buffers.empty() && a.buffers[0].data != nullptr;
  for (int64_t i = 0; i < n; ++i) {
    if (has_validity && !arrow::get_bit(a.buffers[0].data, a.offset + i)) {
      out.emplace_back();
    } else {
      out.emplace_back(read(i));
    }
  }
}

template <class O>
void list_rows(const ArrayData& a, int64_t n, std::vector<OptionalValue>& out) {
  const auto& child = a.children[0];
  const DataType& element_type = *a.type->children[0].type;
  ArrayData range = *child;  // one view, moved along the child for each row
  each_row(a, n, out, [&](int64_t i) {
    auto [begin, end] = a.range<O>(i);
    range.offset = child->offset + begin;
    range.length = end - begin;
    return Value(value::List{convert_list_values(range, element_type, std::nullopt)});
  });
}

void fixed_size_list_rows(const ArrayData& a, int64_t n, std::vector<OptionalValue>& out) {
  const auto& child = a.children[0];
  const DataType& element_type = *a.type->children[0].type;
  const int64_t size = a.type->fixed_size;
  ArrayData range = *child;
  range.length = size;
  each_row(a, n, out, [&](int64_t i) {
    range.offset = child->offset + (a.offset + i) * size;
    return Value(value::FixedSizeList{convert_list_values(range, element_type, uint64_t(size))});
  });
}

void per_row(const ArrayData& a, int64_t n, std::vector<OptionalValue>& out) {
  const DataType& type = *a.type;
  switch (type.id) {
    case TypeId::Boolean: return each_row(a, n, out, [&](int64_t i) { return Value(a.bool_value(i)); });
    case TypeId::Int8: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<int8_t>(i)); });
    case TypeId::Int16: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<int16_t>(i)); });
    case TypeId::Int32: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<int32_t>(i)); });
    case TypeId::Int64: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<int64_t>(i)); });
    case TypeId::UInt8: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<uint8_t>(i)); });
    case TypeId::UInt16: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<uint16_t>(i)); });
    case TypeId::UInt32: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<uint32_t>(i)); });
    case TypeId::UInt64: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<uint64_t>(i)); });
    case TypeId::Float16:
      return each_row(a, n, out, [&](int64_t i) {
        return Value(value::Float16{arrow::half_to_float(a.value<uint16_t>(i))});
      });
    case TypeId::Float32: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<float>(i)); });
    case TypeId::Float64: return each_row(a, n, out, [&](int64_t i) { return Value(a.value<double>(i)); });
    case TypeId::Date32:
      return each_row(a, n, out, [&](int64_t i) { return Value(value::Date32{a.value<int32_t>(i)}); });
    case TypeId::Date64:
      return each_row(a, n, out, [&](int64_t i) { return Value(value::Date64{a.value<int64_t>(i)}); });
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Time64: {
      const std::string unit = arrow::unit_abbreviation(type.unit);
      return each_row(a, n, out, [&](int64_t i) {
        return Value(value::Int64WithUnit{a.value<int64_t>(i), unit});
      });
    }
    case TypeId::Time32: {
      const std::string unit = arrow::unit_abbreviation(type.unit);
      return each_row(a, n, out, [&](int64_t i) {
        return Value(value::Int32WithUnit{a.value<int32_t>(i), unit});
      });
    }
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return each_row(a, n, out, [&](int64_t i) { return Value(value::String{copy_bytes(a.bytes(i))}); });
    case TypeId::Utf8View:
      return each_row(a, n, out, [&](int64_t i) {
        return Value(value::StringView{copy_bytes(arrow::view_bytes(a, i))});
      });
    case TypeId::List: return list_rows<int32_t>(a, n, out);
    case TypeId::LargeList: return list_rows<int64_t>(a, n, out);
    case TypeId::FixedSizeList: return fixed_size_list_rows(a, n, out);
    default: return;  // choose_rule gives every other type a fill rule
  }
}

// Moves the converted columns into rows, in column order; any failed column fails the batch.
Result<std::vector<LibraryRow>> assemble_rows(const std::shared_ptr<const std::vector<std::string>>& keys,
                                              const std::vector<size_t>& slot_of_column,
                                              const arrow::Schema& schema, uint64_t row_count,
                                              std::vector<Result<ColumnValues>>& columns) {
  for (size_t c = 0; c < columns.size(); ++c) {
    if (!columns[c].ok()) {
      return generic_failure("Failed to convert column `" + schema.fields[c].name +
                             "`: " + columns[c].error().reason);
    }
  }
  std::vector<LibraryRow> rows(row_count);
  for (auto& row : rows) {
    row.keys = keys;
    row.values.resize(keys->size());
  }
  for (size_t c = 0; c < columns.size(); ++c) {
    auto& values = columns[c].value().values;
    const size_t slot = slot_of_column[c];
    const size_t n = std::min<size_t>(values.size(), rows.size());
    for (size_t r = 0; r < n; ++r) rows[r].values[slot] = std::move(values[r]);
  }
  return rows;
}

}  // namespace

OptionalValue convert_list_cell(const ArrayData& a, int64_t row) {
  if (!a.buffers.empty() && a.buffers[0].data != nullptr &&
      !arrow::get_bit(a.buffers[0].data, a.offset + row))
    return std::nullopt;
  const auto& child = a.children[0];
  const DataType& element_type = *a.type->children[0].type;
  ArrayData range = *child;
  switch (a.type->id) {
    case TypeId::FixedSizeList: {
      const int64_t size = a.type->fixed_size;
      range.offset = child->offset + (a.offset + row) * size;
      range.length = size;
      return Value(value::FixedSizeList{convert_list_values(range, element_type, uint64_t(size))});
    }
    case TypeId::List:
    case TypeId::LargeList: {
      auto [begin, end] = a.type->id == TypeId::List ? a.range<int32_t>(row) : a.range<int64_t>(row);
      range.offset = child->offset + begin;
      range.length = end - begin;
      return Value(value::List{convert_list_values(range, element_type, std::nullopt)});
    }
    default: return Value(value::Unsupported{});
  }
}

std::vector<Value> convert_list_values(const ArrayData& elements, const DataType& element_type,
                                       std::optional<uint64_t> element_count) {
  const int64_t available = std::max<int64_t>(elements.length, 0);
  const int64_t count =
      element_count ? int64_t(std::min<uint64_t>(*element_count, uint64_t(available))) : available;
  std::vector<Value> out;
  out.reserve(size_t(count));
  for (int64_t i = 0; i < count; ++i) {
    if (element_is_null(elements, i)) {
      out.emplace_back(value::Null{});
    } else {
      out.push_back(element_value(elements, element_type, i));
    }
  }
  return out;
}

ColumnValues convert_column(std::shared_ptr<const ArrayData> column, std::string name, uint64_t row_count) {
  ColumnValues result{std::move(name), {}};
  result.values.reserve(row_count);
  // A batch never asks for more rows than its columns hold; should a caller do so, the rows past the
  // column's end are absent rather than read out of range.
  const uint64_t length = uint64_t(std::max<int64_t>(column->length, 0));
  const int64_t n = int64_t(std::min(row_count, length));
  ColumnRule rule = choose_rule(*column->type);
  if (rule.rule == Rule::Fill) {
    for (int64_t i = 0; i < n; ++i) result.values.emplace_back(clone_value(rule.fill));
  } else {
    per_row(*column, n, result.values);
  }
  result.values.resize(row_count);
  return result;
}

ColumnValues blocking_column_task(std::shared_ptr<const ArrayData> column, std::string name,
                                  uint64_t row_count) {
  return convert_column(std::move(column), std::move(name), row_count);
}

void batch_to_library_rows(arrow::RecordBatch batch,
                           std::function<void(Result<std::vector<LibraryRow>>)> done,
                           ColumnTask column_task) {
  const auto& fields = batch.schema->fields;
  const uint64_t row_count = uint64_t(std::max<int64_t>(batch.num_rows, 0));

  // Distinct names in schema order; a repeated name takes the later column's value in its first place.
  auto keys = std::make_shared<std::vector<std::string>>();
  std::vector<size_t> slot_of_column;
  slot_of_column.reserve(fields.size());
  {
    std::unordered_map<std::string_view, size_t> slot_of_name;
    slot_of_name.reserve(fields.size());
    keys->reserve(fields.size());
    for (const auto& field : fields) {
      auto [it, added] = slot_of_name.try_emplace(field.name, keys->size());
      if (added) keys->push_back(field.name);
      slot_of_column.push_back(it->second);
    }
  }

  std::vector<std::function<Result<ColumnValues>()>> jobs;
  jobs.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    jobs.push_back([column_task, column = batch.columns[i], name = fields[i].name,
                    row_count]() mutable -> Result<ColumnValues> {
      return column_task(std::move(column), std::move(name), row_count);
    });
  }

  auto then = [keys = std::shared_ptr<const std::vector<std::string>>(std::move(keys)),
               slot_of_column = std::move(slot_of_column), schema = batch.schema, row_count,
               done = std::move(done)](std::vector<Result<ColumnValues>> columns) mutable {
    Result<std::vector<LibraryRow>> rows = [&]() -> Result<std::vector<LibraryRow>> {
      try {
        return assemble_rows(keys, slot_of_column, *schema, row_count, columns);
      } catch (...) {
        return runtime::current_exception_error();
      }
    }();
    done(std::move(rows));
  };
  runtime::when_all<ColumnValues>(std::move(jobs), std::move(then));
}

void batch_to_library_rows(arrow::RecordBatch batch,
                           std::function<void(Result<std::vector<LibraryRow>>)> done) {
  batch_to_library_rows(std::move(batch), std::move(done), blocking_column_task);
}

void library_query_task(arrow::RecordBatch batch, std::function<void(Result<std::vector<LibraryRow>>)> done) {
  batch_to_library_rows(std::move(batch), std::move(done));
}

}  // namespace kdb::serializer
