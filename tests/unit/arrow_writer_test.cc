/*
 * Checks that Arrow batches survive a trip through the IPC writer and back through the reader.
 * Batches come from generated fixtures or are built by hand; reread() serializes one and reads it
 * back, and rows_of() turns a batch into tagged JSON so that two batches can be compared by their
 * rows. Both helpers record a failure without ending the test and then return something empty, so
 * tests that index into the result assert its shape first. The last test covers how a ByteBuffer
 * gives up its memory.
 */
#include <gtest/gtest.h>

#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow/json_rows.h"
#include "arrow_test_util.h"

namespace kdb::arrow {
namespace {
using testing::read_fixture;
using testing::tagged;

// Tagging keeps number kinds apart: an unsigned 1 becomes {"u":"1"} and a signed 1 becomes
// {"i":"1"}, so a column that changed signedness would not compare equal.
std::vector<nlohmann::json> rows_of(const RecordBatch& b) {
  auto rows = record_batch_to_json_rows(b);
  EXPECT_TRUE(rows.ok()) << rows.error().reason;
  std::vector<nlohmann::json> out;
  if (rows.ok())
    for (auto& r : *rows) out.push_back(tagged(r));
  return out;
}

// The copy still shares its schema with b. num_rows is set by hand because slicing the columns
// does not touch it, and the two must agree.
RecordBatch sliced(const RecordBatch& b, int64_t off, int64_t len) {
  RecordBatch s = b;
  s.num_rows = len;
  for (auto& c : s.columns) c = slice(c, off, len);
  return s;
}

RecordBatch reread(const RecordBatch& b) {
  auto bytes = serialize_batch_to_ipc(b);
  EXPECT_TRUE(bytes.ok()) << bytes.error().reason;
  if (!bytes.ok()) return {};
  std::span<const uint8_t> s(bytes->data(), bytes->size());
  // The stream must close with the end marker: the 0xFFFFFFFF continuation word, then a zero
  // length.
  EXPECT_EQ(std::vector<uint8_t>(s.end() - 8, s.end()),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  auto back = read_ipc_stream(s);
  EXPECT_TRUE(back.ok()) << back.error().reason;
  // A wrong number of batches records no failure here; the empty batch is left for the caller's
  // own checks.
  if (!back.ok() || back->size() != 1) return {};
  return (*back)[0];
}

// Written batches read back to the same rows, whole and sliced at offsets that leave bitmaps on
// and off byte boundaries (the writer re-packs them and rebases offsets).
TEST(ArrowWriter, WholeAndSlicedBatchesReadBackToTheSameRows) {
  for (const char* name : {"primitives", "float16", "decimals", "nested", "maps", "map_keys", "sliced",
                           "dictionary", "names", "empty_batches"}) {
    SCOPED_TRACE(name);
    auto batches = read_ipc_stream(read_fixture(std::string(name) + ".arrows"));
    ASSERT_TRUE(batches.ok()) << batches.error().reason;
    for (auto& b : *batches) {
      EXPECT_EQ(rows_of(reread(b)), rows_of(b));
      for (int64_t off : {1, 3, 8}) {
        // Skipping short batches keeps len at 1 or more: with 9 rows, offset 8 leaves one row and
        // both lengths are 1.
        if (b.num_rows <= off) continue;
        for (int64_t len : {b.num_rows - off, int64_t(1)}) {
          SCOPED_TRACE("slice " + std::to_string(off) + "+" + std::to_string(len));
          RecordBatch s = sliced(b, off, len);
          EXPECT_EQ(rows_of(reread(s)), rows_of(s));
        }
      }
    }
  }
}

// Keeps the bytes of hand-built arrays alive: the Buffers it returns are a pointer and a size into
// bufs, so an Owned must outlive their use. When bufs grows, the inner vectors move but their heap
// blocks stay put, so earlier Buffers remain valid.
struct Owned {
  std::vector<std::vector<uint8_t>> bufs;
  Buffer add(std::vector<uint8_t> v) {
    bufs.push_back(std::move(v));
    return {bufs.back().data(), bufs.back().size()};
  }
  template <class T>
  Buffer of(std::initializer_list<T> xs) {
    std::vector<uint8_t> v(xs.size() * sizeof(T));
    std::memcpy(v.data(), std::data(xs), v.size());
    return add(std::move(v));
  }
};

std::shared_ptr<ArrayData> int32_array(Owned& o, std::initializer_list<int32_t> xs) {
  auto a = std::make_shared<ArrayData>();
  a->type = make_type(TypeId::Int32);
  a->length = int64_t(xs.size());
  // The empty first buffer is the validity slot; Arrow allows the bitmap to be left out when there
  // are no nulls. The values are buffer 1.
  a->buffers = {Buffer{}, o.of<int32_t>(xs)};
  return a;
}

// Types apache-arrow does not write: list views and run-end encoding, through writer and reader.
TEST(ArrowWriter, ListViewsAndRunEndEncodedRoundTrip) {
  Owned o;
  auto lv_type = std::make_shared<DataType>();
  lv_type->id = TypeId::ListView;
  lv_type->children = {Field{"item", true, make_type(TypeId::Int32)}};
  auto lv = std::make_shared<ArrayData>();
  lv->type = lv_type;
  lv->length = 2;
  // Offsets {2, 0} with sizes {2, 1} make row 0 the items [3, 4] and row 1 the item [1]. Offsets
  // that run backwards are legal in a list view but not in a plain list.
  lv->buffers = {Buffer{}, o.of<int32_t>({2, 0}), o.of<int32_t>({2, 1})};
  lv->children = {int32_array(o, {1, 2, 3, 4})};

  auto ree_type = std::make_shared<DataType>();
  ree_type->id = TypeId::RunEndEncoded;
  ree_type->children = {Field{"run_ends", false, make_type(TypeId::Int32)},
                        Field{"values", true, make_type(TypeId::Int32)}};
  auto ree = std::make_shared<ArrayData>();
  ree->type = ree_type;
  ree->length = 2;
  // Run ends are exclusive and the last equals the length: 7 fills row 0 and 8 fills row 1.
  ree->children = {int32_array(o, {1, 2}), int32_array(o, {7, 8})};

  auto schema = std::make_shared<Schema>();
  schema->fields = {Field{"lv", true, lv_type}, Field{"ree", true, ree_type}};
  RecordBatch b{schema, 2, {lv, ree}};
  RecordBatch back = reread(b);
  ASSERT_EQ(back.columns.size(), 2u);
  const ArrayData& l = *back.columns[0];
  EXPECT_EQ(l.type->id, TypeId::ListView);
  // Looking at the raw buffers shows that the views were not reordered: row 0 still starts at 2,
  // and the second size, 4 bytes in, is 1.
  EXPECT_EQ(load<int32_t>(l.buffers[1].data), 2);
  EXPECT_EQ(load<int32_t>(l.buffers[2].data + 4), 1);
  EXPECT_EQ(l.children[0]->value<int32_t>(3), 4);
  EXPECT_EQ(back.columns[1]->children[1]->value<int32_t>(1), 8);
  // The JSON conversion refuses list views, which is why this test compares buffers instead of
  // rows.
  auto rows = record_batch_to_json_rows(back);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().reason, "column `lv`: ListView is not supported");
}

// Custom metadata of the schema and of every field (nested and dictionary-encoded ones too) is read
// and written again in its order, repeated keys and empty texts included.
TEST(ArrowWriter, SchemaAndFieldMetadataRoundTrip) {
  // The explicit length 4 keeps the zero byte inside the key; built from the bare literal, the
  // string would end after "k".
  const KeyValueMetadata schema_meta{
      {"table", "cpu"}, {"", ""}, {"table", "again"}, {std::string("k\0ey", 4), "v\xc3\xa9"}};
  for (const char* name : {"nested", "dictionary"}) {
    SCOPED_TRACE(name);
    auto batches = read_ipc_stream(read_fixture(std::string(name) + ".arrows"));
    ASSERT_TRUE(batches.ok()) << batches.error().reason;
    RecordBatch b = (*batches)[0];
    // b still shares its schema with the batch in batches, so the schema, and below it each nested
    // type, is copied before it is changed.
    auto schema = std::make_shared<Schema>(*b.schema);
    schema->metadata = schema_meta;
    for (size_t i = 0; i < schema->fields.size(); ++i) {
      Field& f = schema->fields[i];
      f.metadata = {{"column_role", "tag"}, {"index", std::to_string(i)}};
      if (!f.type->children.empty()) {
        auto t = std::make_shared<DataType>(*f.type);
        t->children[0].metadata = {{"child", f.name}};
        f.type = t;
      }
    }
    b.schema = schema;
    RecordBatch again = reread(b);
    ASSERT_TRUE(again.schema);
    const Schema& back = *again.schema;
    EXPECT_EQ(back.metadata, schema_meta);
    ASSERT_EQ(back.fields.size(), schema->fields.size());
    for (size_t i = 0; i < back.fields.size(); ++i) {
      EXPECT_EQ(back.fields[i].metadata, schema->fields[i].metadata);
      if (!schema->fields[i].type->children.empty()) {
        EXPECT_EQ(back.fields[i].type->children[0].metadata, schema->fields[i].type->children[0].metadata);
      }
    }
  }
}

// After release() the caller holds the memory and must give it back through free_released(), while
// the buffer itself reads as empty. The capacity may exceed the 3 bytes asked for.
TEST(ArrowWriter, ByteBufferHandsOverItsMemory) {
  ByteBuffer b;
  ASSERT_TRUE(b.reserve_more(3));
  b.append("abc", 3);
  size_t size, cap;
  uint8_t* p = b.release(size, cap);
  EXPECT_EQ(size, 3u);
  EXPECT_GE(cap, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 3), "abc");
  EXPECT_EQ(b.size(), 0u);
  ByteBuffer::free_released(p);
}

}  // namespace
}  // namespace kdb::arrow
