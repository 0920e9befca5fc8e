// Column conversion and row assembly of the "library" serializer, over Arrow streams written by the
// apache-arrow package (tests/fixtures/gen_library_fixtures.js) and read back by our reader.

#include "serializer/library_serializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow/ipc_reader.h"
#include "arrow_test_util.h"
#include "runtime/runtime.h"

namespace kdb::serializer {
namespace {

using nlohmann::json;

std::string fixture_dir() { return std::string(KORVELDB_BINARY_DIR) + "/fixtures/library"; }

std::vector<uint8_t> read_fixture(const std::string& file) {
  return arrow::testing::read_fixture_file(fixture_dir() + "/" + file,
                                           "tests/fixtures/gen_library_fixtures.js");
}

// Parsed once, on the first call, and shared by later ones. The document maps a fixture name to an
// array of columns, each with a "name" and its tagged "rows".
const json& expected() {
  static const json parsed = [] {
    auto bytes = read_fixture("expected.json");
    return json::parse(bytes.begin(), bytes.end());
  }();
  return parsed;
}

// Reads a fixture that must hold exactly one batch. A stream that cannot be read records a
// failure; both that and another batch count return an empty batch, so callers assert on the
// columns before they index into them. EXPECT is used because ASSERT cannot return from a function
// with a result.
arrow::RecordBatch fixture_batch(const std::string& name) {
  auto bytes = read_fixture(name + ".arrows");
  auto batches = arrow::read_ipc_stream(bytes);
  EXPECT_TRUE(batches.ok()) << name << ": " << (batches.ok() ? "" : batches.error().reason);
  if (!batches.ok() || batches.value().size() != 1) return {};
  return std::move(batches.value()[0]);
}

// JSON has no NaN or infinity, and NaN is unequal even to itself, so these become text that can be
// compared with the expected file.
json number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

// The tagged form of the generator: [variant, payload...], 64-bit integers as decimal text.
json tagged(const Value& value);

// Calls tagged on each element, which calls back here for nested lists, so any depth of nesting
// becomes nested arrays.
json tagged_list(const char* variant, const std::vector<Value>& items) {
  json a = json::array();
  for (const auto& e : items) a.push_back(tagged(e));
  return json::array({variant, a});
}

// One overload per alternative keeps the type name beside the payload, so an Int32 3 and an Int64
// 3 do not compare equal. Integers are written as text because a JSON reader that holds numbers as
// doubles would round large 64-bit values.
json tagged(const Value& value) {
  struct Visit {
    json operator()(const value::Int32WithUnit& v) {
      return json::array({"Int32WithUnit", std::to_string(v.count), v.unit});
    }
    json operator()(const value::Int64WithUnit& v) {
      return json::array({"Int64WithUnit", std::to_string(v.count), v.unit});
    }
    // std::to_string promotes the 8-bit value to int, so it prints as a number and not as a
    // character.
    json operator()(int8_t v) { return json::array({"Int8", std::to_string(v)}); }
    json operator()(int16_t v) { return json::array({"Int16", std::to_string(v)}); }
    json operator()(int32_t v) { return json::array({"Int32", std::to_string(v)}); }
    json operator()(int64_t v) { return json::array({"Int64", std::to_string(v)}); }
    json operator()(uint8_t v) { return json::array({"UInt8", std::to_string(v)}); }
    json operator()(uint16_t v) { return json::array({"UInt16", std::to_string(v)}); }
    json operator()(uint32_t v) { return json::array({"UInt32", std::to_string(v)}); }
    json operator()(uint64_t v) { return json::array({"UInt64", std::to_string(v)}); }
    json operator()(const value::Float16& v) { return json::array({"Float16", number(v.widened)}); }
    json operator()(float v) { return json::array({"Float32", number(v)}); }
    json operator()(double v) { return json::array({"Float64", number(v)}); }
    json operator()(const value::StringView& v) { return json::array({"StringView", v.text}); }
    json operator()(const value::String& v) { return json::array({"String", v.text}); }
    json operator()(bool v) { return json::array({"Boolean", v}); }
    json operator()(const value::Date32& v) { return json::array({"Date32", std::to_string(v.days)}); }
    json operator()(const value::Date64& v) { return json::array({"Date64", std::to_string(v.millis)}); }
    json operator()(const value::FixedSizeList& v) { return tagged_list("FixedSizeList", v.items); }
    json operator()(const value::List& v) { return tagged_list("List", v.items); }
    json operator()(const value::Null&) { return json::array({"Null"}); }
    json operator()(const value::Unsupported&) { return json::array({"Unsupported"}); }
  };
  return std::visit(Visit{}, value.v);
}

// An absent slot becomes JSON null, while a present value that holds Null becomes ["Null"]. The
// two must stay apart: null rows of a column are absent, null elements of a list are Null values.
json tagged(const OptionalValue& value) { return value ? tagged(*value) : json(nullptr); }

json tagged(const std::vector<OptionalValue>& values) {
  json a = json::array();
  for (const auto& v : values) a.push_back(tagged(v));
  return a;
}

// Every column of every fixture, converted whole and from slices that start inside a validity byte
// (the array offset must reach validity, values, offsets, view records and fixed-size list rows).
TEST(LibraryColumns, EveryFixtureColumnConvertsByTheTables) {
  // With an empty document the loop below would check nothing and still pass.
  ASSERT_FALSE(expected().empty());
  for (const auto& [fixture, columns] : expected().items()) {
    auto batch = fixture_batch(fixture);
    ASSERT_EQ(batch.columns.size(), columns.size()) << fixture;
    for (size_t c = 0; c < columns.size(); ++c) {
      const auto& column = batch.columns[c];
      const std::string name = columns[c]["name"];
      const json& rows = columns[c]["rows"];
      ASSERT_EQ(column->length, int64_t(rows.size())) << fixture << "." << name;
      // Start 0 converts the column itself; 1 and 3 go through slice and begin inside the first
      // validity byte. A start equal to the length gives an empty slice, which must convert to no
      // values; only a start past the end is skipped.
      for (int64_t start : {0, 1, 3}) {
        if (start > column->length) continue;
        SCOPED_TRACE(fixture + "." + name + " from row " + std::to_string(start));
        const int64_t n = column->length - start;
        auto view = start ? arrow::slice(column, start, n) : column;
        ColumnValues result = convert_column(view, name, uint64_t(n));
        EXPECT_EQ(result.name, name);
        // The slice must equal the tail of the full column: with 5 rows and start 3, rows 3 and 4
        // are compared. Building the vector first makes the tail a JSON array.
        EXPECT_EQ(tagged(result.values), json(std::vector<json>(rows.begin() + start, rows.end())));
      }
    }
  }
}

// The requested row count, not the column length, sets the size of the result: 0 gives no values,
// and length + 2 gives two extra absent entries.
TEST(LibraryColumns, RowCountsAtAndPastTheColumnLength) {
  auto batch = fixture_batch("scalars");
  ASSERT_FALSE(batch.columns.empty());
  for (const auto& column : batch.columns) {
    EXPECT_TRUE(convert_column(column, "c", 0).values.empty());
    // Rows past the end are never read: they are absent.
    auto values = convert_column(column, "c", uint64_t(column->length) + 2).values;
    ASSERT_EQ(values.size(), size_t(column->length) + 2);
    EXPECT_FALSE(values[column->length].has_value());
    EXPECT_FALSE(values[column->length + 1].has_value());
  }
}

// The element rules apply to whatever view of the child a caller hands in, fixed counts included.
TEST(LibraryColumns, ListValuesOfAChildRange) {
  auto batch = fixture_batch("lists");
  ASSERT_FALSE(batch.columns.empty());
  const auto& list = batch.columns[0];  // list_i32: [1, null, 3], null, [], [4]
  const auto& child = list->children[0];
  const auto& type = *list->type->children[0].type;
  // The child holds 1, null, 3, 4 back to back. The slice from 1 with length 2 is null, 3, and
  // without a fixed count the whole view is taken.
  EXPECT_EQ(tagged_list("List", convert_list_values(*arrow::slice(child, 1, 2), type, std::nullopt)),
            json::parse(R"(["List", [["Null"], ["Int32", "3"]]])"));
  // A fixed count takes that many elements from the start of the view, here 1 and null out of
  // four.
  EXPECT_EQ(tagged_list("List", convert_list_values(*child, type, 2)),
            json::parse(R"(["List", [["Int32", "1"], ["Null"]]])"));
  EXPECT_TRUE(convert_list_values(*child, type, 0).empty());
}

// apache-arrow writes a null count of -1 for the Null child of a list, so this column is made here:
// rows [null, null], [], null, [null]. Null elements are not null elements: they are Unsupported.
TEST(LibraryColumns, ListOfNullElements) {
  // Row i spans offsets[i] to offsets[i+1]: 0-2, 2-2, 2-2 and 2-3. Validity bits run from the
  // lowest up, so 0b1011 clears only row 2; row 1 has the same empty span but is a valid empty
  // list. Static storage keeps both arrays alive for the buffers that point at them.
  static const int32_t offsets[] = {0, 2, 2, 2, 3};
  static const uint8_t validity[] = {0b1011};
  auto child = std::make_shared<arrow::ArrayData>();
  child->type = arrow::make_type(arrow::TypeId::Null);
  // In a Null column each slot is null, so the null count equals the length.
  child->length = child->null_count = 3;
  auto list_type = std::make_shared<arrow::DataType>();
  list_type->id = arrow::TypeId::List;
  list_type->children.push_back({"item", true, child->type});
  auto list = std::make_shared<arrow::ArrayData>();
  list->type = list_type;
  list->length = 4;
  list->null_count = 1;
  list->buffers = {{validity, sizeof validity}, {reinterpret_cast<const uint8_t*>(offsets), sizeof offsets}};
  list->children = {child};
  EXPECT_EQ(tagged(convert_column(list, "l", 4).values),
            json::parse(R"([["List", [["Unsupported"], ["Unsupported"]]], ["List", []], null,
                            ["List", [["Unsupported"]]]])"));
}

// Turns the callback form of batch_to_library_rows into a plain return value: the result passed to
// done is what block_on returns. Tests pass their own task to count column jobs or make one fail.
Result<std::vector<LibraryRow>> rows_of(arrow::RecordBatch batch, ColumnTask task = blocking_column_task) {
  return runtime::block_on<std::vector<LibraryRow>>(
      [&](std::function<void(Result<std::vector<LibraryRow>>)> done) {
        batch_to_library_rows(std::move(batch), std::move(done), task);
      });
}

TEST(LibraryRows, ColumnsBecomeRowsInSchemaOrderAndALaterDuplicateWins) {
  auto rows = rows_of(fixture_batch("rows"));
  ASSERT_TRUE(rows.ok()) << rows.error().reason;
  ASSERT_EQ(rows->size(), 3u);
  // The fixture has four columns but three keys, because the name host occurs twice.
  const std::vector<std::string> keys{"time", "host", "usage"};
  for (const auto& row : *rows) {
    EXPECT_EQ(*row.keys, keys);
    // This compares the pointers and not the lists, so equal copies per row would fail.
    EXPECT_EQ(row.keys, (*rows)[0].keys);  // one key list for the batch
  }
  EXPECT_EQ(
      tagged((*rows)[0].values),
      json::parse(R"([["Int64WithUnit", "1700000000000000000", "ns"], ["String", "x"], ["Float64", 0.5]])"));
  EXPECT_EQ(tagged((*rows)[1].values),
            json::parse(
                R"([["Int64WithUnit", "1700000001000000000", "ns"], ["String", "y"], ["Float64", 99.25]])"));
  // Null slots stay as absent entries; the later host column's null replaces the earlier "c".
  EXPECT_EQ(tagged((*rows)[2].values), json::parse("[null, null, null]"));
}

TEST(LibraryRows, BatchesWithoutRowsOrWithoutColumns) {
  // Atomic, so that the count stays right even when column jobs overlap.
  std::atomic<int> jobs{0};
  ColumnTask counting = [&](std::shared_ptr<const arrow::ArrayData> column, std::string name, uint64_t n) {
    ++jobs;
    return blocking_column_task(std::move(column), std::move(name), n);
  };
  auto none = rows_of(fixture_batch("no_rows"), counting);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(jobs.load(), 3);  // every column still converts

  // Three rows and no columns: the row count comes from the batch itself, since there is no column
  // to take it from. Each row still needs a key list, an empty one, because the loop below
  // dereferences keys.
  arrow::RecordBatch bare{std::make_shared<arrow::Schema>(), 3, {}};
  auto empty = rows_of(bare);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 3u);
  for (const auto& row : *empty) {
    EXPECT_TRUE(row.keys->empty());
    EXPECT_TRUE(row.values.empty());
  }
}

// An exception thrown in a job must come back as an error result, with the column name put before
// the exception text. One failure fails the whole batch, so no partly filled rows are returned.
TEST(LibraryRows, AFailedColumnJobFailsTheBatchNamingTheColumn) {
  std::atomic<int> jobs{0};
  ColumnTask failing = [&](std::shared_ptr<const arrow::ArrayData> column, std::string name,
                           uint64_t n) -> ColumnValues {
    ++jobs;
    if (name == "usage") throw std::runtime_error("out of memory");
    return blocking_column_task(std::move(column), std::move(name), n);
  };
  auto rows = rows_of(fixture_batch("rows"), failing);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().status, Status::GenericFailure);
  EXPECT_EQ(rows.error().reason, "Failed to convert column `usage`: out of memory");
  // All four columns are counted, the throwing one included, since the counter goes up before the
  // throw.
  EXPECT_EQ(jobs.load(), 4);  // the other jobs ran to their end
}

}  // namespace
}  // namespace kdb::serializer
