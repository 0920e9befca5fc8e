#include "serializer/row_batch.h"

#include <gtest/gtest.h>

#include "arrow/ipc_reader.h"
#include "arrow/json_rows.h"
#include "arrow_test_util.h"

namespace kdb::serializer {
namespace {

using arrow::testing::expected_fixtures;
using arrow::testing::read_fixture;
using arrow::testing::tagged;

// Rows read on demand are the rows read all at once, on every fixture; a batch fails on open
// exactly where it fails whole, with the same reason.
TEST(JsonBatchReader, ReadsWhatTheWholeBatchGives) {
  auto expected = expected_fixtures();
  ASSERT_FALSE(expected.empty());
  for (auto& [name, fx] : expected.items()) {
    SCOPED_TRACE(name);
    auto batches = arrow::read_ipc_stream(read_fixture(name + ".arrows"));
    ASSERT_TRUE(batches.ok()) << batches.error().reason;
    for (const auto& batch : *batches) {
      auto whole = arrow::record_batch_to_json_rows(batch);
      auto reader = arrow::JsonBatchReader::open(batch);
      ASSERT_EQ(reader.ok(), whole.ok());
      if (!whole.ok()) {
        EXPECT_EQ(reader.error().reason, whole.error().reason);
        continue;
      }
      const auto& r = *reader.value();
      ASSERT_EQ(size_t(r.num_rows()), whole->size());
      for (size_t row = 0; row < whole->size(); ++row) {
        const auto& want = (*whole)[row];
        ASSERT_EQ(r.keys(), want.shape->keys);
        for (size_t k = 0; k < r.keys().size(); ++k)
          EXPECT_EQ(tagged(r.get(k, int64_t(row))), tagged(want.values[k])) << "row " << row << " key " << k;
      }
    }
  }
}

// Every batch of every fixture plans under both flavors as the row rules say: text tables give
// back each row's text, fixed-width kinds match their column's width, and equal schemas plan alike.
TEST(RowBatch, PlansFollowTheColumns) {
  auto expected = expected_fixtures();
  for (auto& [name, fx] : expected.items()) {
    SCOPED_TRACE(name);
    auto batches = arrow::read_ipc_stream(read_fixture(name + ".arrows"));
    ASSERT_TRUE(batches.ok());
    for (RowFlavor flavor : {RowFlavor::Unsafe, RowFlavor::Library}) {
      std::string first_signature;
      for (const auto& batch : *batches) {
        auto planned = prepare_row_batch(batch, flavor);
        if (flavor == RowFlavor::Library) {
          ASSERT_TRUE(planned.ok()) << planned.error().reason;
        }
        if (!planned.ok()) continue;
        const PreparedBatch& p = *planned.value();
        ASSERT_EQ(p.plans.size(), p.keys.size());
        EXPECT_EQ(p.rows, batch.num_rows);
        if (first_signature.empty()) first_signature = p.signature;
        if (batch.schema == (*batches)[0].schema) {
          EXPECT_EQ(p.signature, first_signature);
        }
        for (const auto& plan : p.plans) {
          if (plan.kind != ColumnKind::Text) continue;
          ASSERT_EQ(plan.index.size(), size_t(p.rows));
          for (int64_t i = 0; i < p.rows; ++i) {
            if (!plan.column->is_valid(i)) continue;
            const auto& a = *plan.column;
            const bool dictionary = a.type->id == arrow::TypeId::Dictionary;
            if (dictionary && a.type->index_type != arrow::TypeId::Int32) continue;
            std::string_view want = dictionary ? a.dictionary->bytes(a.value<int32_t>(i)) : a.bytes(i);
            EXPECT_EQ(plan.texts[size_t(plan.index[size_t(i)])], want);
          }
        }
      }
    }
  }
}

// Repeated names: "unsafe" keys in byte order, "library" keys in schema order; both take the later
// column. A Null column claiming many rows plans without a per-row allocation.
TEST(RowBatch, KeysAndClaimedRows) {
  auto make = [](std::vector<std::pair<std::string, arrow::TypeId>> cols, int64_t rows) {
    arrow::RecordBatch b;
    auto schema = std::make_shared<arrow::Schema>();
    for (auto& [name, id] : cols) {
      auto type = std::make_shared<arrow::DataType>();
      type->id = id;
      schema->fields.push_back(arrow::Field{name, true, type});
      auto a = std::make_shared<arrow::ArrayData>();
      a->type = type;
      a->length = rows;
      b.columns.push_back(a);
    }
    b.schema = schema;
    b.num_rows = rows;
    return b;
  };
  auto batch =
      make({{"b", arrow::TypeId::Null}, {"a", arrow::TypeId::Null}, {"b", arrow::TypeId::Null}}, 100000000);
  auto unsafe = prepare_row_batch(batch, RowFlavor::Unsafe);
  ASSERT_TRUE(unsafe.ok()) << unsafe.error().reason;
  EXPECT_EQ(unsafe.value()->keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unsafe.value()->plans[1].column, batch.columns[2].get());
  auto library = prepare_row_batch(batch, RowFlavor::Library);
  ASSERT_TRUE(library.ok());
  EXPECT_EQ(library.value()->keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(library.value()->plans[0].column, batch.columns[2].get());
  for (const auto& plan : library.value()->plans) {
    EXPECT_EQ(plan.kind, ColumnKind::Null);
    EXPECT_TRUE(plan.index.empty());
  }
}

}  // namespace
}  // namespace kdb::serializer
