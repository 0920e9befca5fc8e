#include "serializer/row_batch.h"

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_map>

namespace kdb::serializer {

namespace {

using arrow::ArrayData;
using arrow::TimeUnit;
using arrow::TypeId;

constexpr const char kUnsupportedText[] = "<unsupported type>";

std::string unit_suffix(TimeUnit unit) { return std::string("_") + arrow::unit_abbreviation(unit); }

bool has_bitmap(const ArrayData& a) { return !a.buffers.empty() && a.buffers[0].data != nullptr; }

// The distinct texts of a column and each row's place among them, when the texts repeat. A column
// whose first rows hardly repeat is read one row at a time instead: a table would make every text
// of the batch up front, although a script may read only a few of its rows.
void build_text_table(const ArrayData& a, int64_t rows, ColumnPlan& plan) {
  constexpr int64_t kSample = 256;
  std::unordered_map<std::string_view, int32_t> seen;
  const int64_t sample = std::min(rows, kSample);
  for (int64_t i = 0; i < sample; ++i)
    if (a.is_valid(i)) seen.try_emplace(text_at(a, i), 0);
  if (sample >= 16 && int64_t(seen.size()) * 2 > sample) {
    plan.kind = ColumnKind::TextRow;
    return;
  }
  seen.clear();
  plan.index.assign(size_t(rows), 0);
  for (int64_t i = 0; i < rows; ++i) {
    if (!a.is_valid(i)) continue;
    const std::string_view text = text_at(a, i);
    auto [it, added] = seen.try_emplace(text, int32_t(plan.texts.size()));
    if (added) plan.texts.push_back(text);
    plan.index[size_t(i)] = it->second;
  }
}

ColumnKind fixed_kind(TypeId id) {
  switch (id) {
    case TypeId::Int8: return ColumnKind::Int8;
    case TypeId::UInt8: return ColumnKind::UInt8;
    case TypeId::Int16: return ColumnKind::Int16;
    case TypeId::UInt16: return ColumnKind::UInt16;
    case TypeId::Int32:
    case TypeId::Date32: return ColumnKind::Int32;
    case TypeId::UInt32: return ColumnKind::UInt32;
    case TypeId::Int64:
    case TypeId::Date64: return ColumnKind::Int64;
    case TypeId::UInt64: return ColumnKind::UInt64;
    case TypeId::Float32:
    case TypeId::Float16: return ColumnKind::Float32;
    case TypeId::Float64: return ColumnKind::Float64;
    default: return ColumnKind::Cell;
  }
}

// "unsafe": what the JSON row rules give, read without the converter where the type allows.
ColumnPlan unsafe_plan(const ArrayData& a) {
  ColumnPlan p;
  p.column = &a;
  p.nullable = true;
  switch (a.type->id) {
    case TypeId::Null: p.kind = ColumnKind::Null; break;
    case TypeId::Boolean: p.kind = ColumnKind::Bool; break;
    case TypeId::Time32: p.kind = ColumnKind::Int32; break;
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: p.kind = ColumnKind::Int64; break;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
    case TypeId::Dictionary: p.kind = ColumnKind::Text; break;
    default:
      p.kind = fixed_kind(a.type->id);
      p.half = a.type->id == TypeId::Float16;
      break;
  }
  if (p.kind == ColumnKind::Cell) p.nullable = false;  // the converter reads nulls itself
  return p;
}

// "library": the column rules; a fill rule ignores the validity bitmap.
ColumnPlan library_plan(const ArrayData& a) {
  ColumnPlan p;
  p.column = &a;
  p.nullable = true;
  const auto& t = *a.type;
  auto fill = [&](std::string text) {
    p.kind = ColumnKind::Constant;
    p.constant = std::move(text);
    p.nullable = false;
  };
  switch (t.id) {
    case TypeId::Null:
      p.kind = ColumnKind::Null;
      p.nullable = false;
      break;
    case TypeId::Boolean: p.kind = ColumnKind::Bool; break;
    case TypeId::Int8:
    case TypeId::UInt8:
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Date32:
    case TypeId::Date64:
      p.kind = fixed_kind(t.id);
      p.half = t.id == TypeId::Float16;
      break;
    case TypeId::Timestamp:
    case TypeId::Duration:
      p.kind = ColumnKind::Int64Unit;
      p.suffix = unit_suffix(t.unit);
      break;
    case TypeId::Time32:
      if (t.unit == TimeUnit::Second || t.unit == TimeUnit::Millisecond) {
        p.kind = ColumnKind::Int32Unit;
        p.suffix = unit_suffix(t.unit);
      } else {
        fill(kUnsupportedText);
      }
      break;
    case TypeId::Time64:
      if (t.unit == TimeUnit::Microsecond || t.unit == TimeUnit::Nanosecond) {
        p.kind = ColumnKind::Int64Unit;
        p.suffix = unit_suffix(t.unit);
      } else {
        fill(kUnsupportedText);
      }
      break;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: p.kind = ColumnKind::Text; break;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
      p.kind = ColumnKind::Cell;
      p.nullable = false;
      break;
    default: fill(kUnsupportedText); break;
  }
  return p;
}

void append_signature(std::string& sig, const std::string& key, const ColumnPlan& p) {
  sig += char('A' + int(p.kind));
  sig += p.nullable ? 'n' : '-';
  sig += p.suffix;
  sig += '\0';
  sig += p.constant;
  sig += '\0';
  sig += std::to_string(key.size());
  sig += ':';
  sig += key;
}

Result<std::shared_ptr<const PreparedBatch>> prepare(arrow::RecordBatch batch, RowFlavor flavor) {
  auto out = std::make_shared<PreparedBatch>();
  out->flavor = flavor;
  out->rows = std::max<int64_t>(batch.num_rows, 0);
  std::vector<const ArrayData*> columns;
  if (flavor == RowFlavor::Unsafe) {
    auto reader = TRY(arrow::JsonBatchReader::open(batch));
    out->keys = reader->keys();
    for (size_t k = 0; k < out->keys.size(); ++k) columns.push_back(&reader->column(k));
    out->reader = std::move(reader);
  } else {
    if (!batch.schema || batch.schema->fields.size() != batch.columns.size())
      return generic_failure("record batch without a matching schema");
    for (auto& c : batch.columns)
      if (!c || c->length < batch.num_rows) return generic_failure("column shorter than its batch");
    // Distinct names in schema order; a repeated name takes the later column's value in its first place.
    std::unordered_map<std::string_view, size_t> slot;
    for (size_t c = 0; c < batch.columns.size(); ++c) {
      const std::string& name = batch.schema->fields[c].name;
      auto [it, added] = slot.try_emplace(name, out->keys.size());
      if (added) {
        out->keys.push_back(name);
        columns.push_back(batch.columns[c].get());
      } else {
        columns[it->second] = batch.columns[c].get();
      }
    }
  }
  out->plans.reserve(columns.size());
  for (size_t k = 0; k < columns.size(); ++k) {
    ColumnPlan p = flavor == RowFlavor::Unsafe ? unsafe_plan(*columns[k]) : library_plan(*columns[k]);
    p.has_validity = p.nullable && has_bitmap(*columns[k]);
    // Typed copies take up to 8 bytes a row; a claimed row count they cannot address fails the batch.
    const bool per_row =
        p.kind != ColumnKind::Null && p.kind != ColumnKind::Constant && p.kind != ColumnKind::Cell;
    if (per_row && uint64_t(out->rows) > std::numeric_limits<size_t>::max() / 8)
      return generic_failure("record batch of " + std::to_string(out->rows) +
                             " rows is too large to read as rows");
    if (p.kind == ColumnKind::Text) build_text_table(*columns[k], out->rows, p);
    if (p.kind == ColumnKind::Cell || p.kind == ColumnKind::TextRow) out->has_cells = true;
    append_signature(out->signature, out->keys[k], p);
    out->plans.push_back(std::move(p));
  }
  out->batch = std::move(batch);
  return std::shared_ptr<const PreparedBatch>(std::move(out));
}

}  // namespace

std::string_view text_at(const ArrayData& a, int64_t i) {
  if (a.type->id != TypeId::Dictionary) return a.bytes(i);
  int64_t k;
  switch (a.type->index_type) {
    case TypeId::Int8: k = a.value<int8_t>(i); break;
    case TypeId::Int16: k = a.value<int16_t>(i); break;
    case TypeId::Int32: k = a.value<int32_t>(i); break;
    case TypeId::UInt8: k = a.value<uint8_t>(i); break;
    case TypeId::UInt16: k = a.value<uint16_t>(i); break;
    case TypeId::UInt32: k = a.value<uint32_t>(i); break;
    default: k = int64_t(a.value<uint64_t>(i)); break;
  }
  return a.dictionary->bytes(k);
}

size_t value_width(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Int8:
    case ColumnKind::UInt8: return 1;
    case ColumnKind::Int16:
    case ColumnKind::UInt16: return 2;
    case ColumnKind::Int32:
    case ColumnKind::UInt32:
    case ColumnKind::Float32:
    case ColumnKind::Int32Unit: return 4;
    case ColumnKind::Int64:
    case ColumnKind::UInt64:
    case ColumnKind::Float64:
    case ColumnKind::Int64Unit: return 8;
    default: return 0;
  }
}

Result<std::shared_ptr<const PreparedBatch>> prepare_row_batch(arrow::RecordBatch batch, RowFlavor flavor) {
  try {
    return prepare(std::move(batch), flavor);
  } catch (const std::bad_alloc&) {
    return generic_failure("out of memory while preparing rows");
  }
}

}  // namespace kdb::serializer
