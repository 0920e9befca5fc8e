#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "arrow/Message_generated.h"
#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow/json_rows.h"
#include "arrow_test_util.h"

namespace kdb::arrow {
namespace {
namespace fb = org::apache::arrow::flatbuf;
using testing::read_fixture;
using testing::tagged;

std::vector<nlohmann::json> rows_of(const RecordBatch& b) {
  auto rows = record_batch_to_json_rows(b);
  EXPECT_TRUE(rows.ok()) << rows.error().reason;
  std::vector<nlohmann::json> out;
  if (rows.ok())
    for (auto& r : *rows) out.push_back(tagged(r));
  return out;
}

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
  EXPECT_EQ(std::vector<uint8_t>(s.end() - 8, s.end()),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  auto back = read_ipc_stream(s);
  EXPECT_TRUE(back.ok()) << back.error().reason;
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
  lv->buffers = {Buffer{}, o.of<int32_t>({2, 0}), o.of<int32_t>({2, 1})};
  lv->children = {int32_array(o, {1, 2, 3, 4})};

  auto ree_type = std::make_shared<DataType>();
  ree_type->id = TypeId::RunEndEncoded;
  ree_type->children = {Field{"run_ends", false, make_type(TypeId::Int32)},
                        Field{"values", true, make_type(TypeId::Int32)}};
  auto ree = std::make_shared<ArrayData>();
  ree->type = ree_type;
  ree->length = 2;
  ree->children = {int32_array(o, {1, 2}), int32_array(o, {7, 8})};

  auto schema = std::make_shared<Schema>();
  schema->fields = {Field{"lv", true, lv_type}, Field{"ree", true, ree_type}};
  RecordBatch b{schema, 2, {lv, ree}};
  RecordBatch back = reread(b);
  ASSERT_EQ(back.columns.size(), 2u);
  const ArrayData& l = *back.columns[0];
  EXPECT_EQ(l.type->id, TypeId::ListView);
  EXPECT_EQ(load<int32_t>(l.buffers[1].data), 2);
  EXPECT_EQ(load<int32_t>(l.buffers[2].data + 4), 1);
  EXPECT_EQ(l.children[0]->value<int32_t>(3), 4);
  EXPECT_EQ(back.columns[1]->children[1]->value<int32_t>(1), 8);
  auto rows = record_batch_to_json_rows(back);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().reason, "column `lv`: ListView is not supported");
}

// Custom metadata of the schema and of every field (nested and dictionary-encoded ones too) is read
// and written again in its order, repeated keys and empty texts included.
TEST(ArrowWriter, SchemaAndFieldMetadataRoundTrip) {
  const KeyValueMetadata schema_meta{
      {"table", "cpu"}, {"", ""}, {"table", "again"}, {std::string("k\0ey", 4), "v\xc3\xa9"}};
  for (const char* name : {"nested", "dictionary"}) {
    SCOPED_TRACE(name);
    auto batches = read_ipc_stream(read_fixture(std::string(name) + ".arrows"));
    ASSERT_TRUE(batches.ok()) << batches.error().reason;
    RecordBatch b = (*batches)[0];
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

// ---- hand-made messages for the malformed cases ------------------------------------------------

std::vector<uint8_t> header_of(flatbuffers::FlatBufferBuilder& b, fb::MessageHeader type,
                               flatbuffers::Offset<void> h, int64_t body_len) {
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, type, h, body_len));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

std::vector<uint8_t> int32_schema() {
  flatbuffers::FlatBufferBuilder b;
  auto f = fb::CreateField(b, b.CreateString("v"), true, fb::Type::Int, fb::CreateInt(b, 32, true).Union());
  auto s = fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(std::vector{f}));
  return header_of(b, fb::MessageHeader::Schema, s.Union(), 0);
}

std::vector<uint8_t> utf8_schema() {
  flatbuffers::FlatBufferBuilder b;
  auto f = fb::CreateField(b, b.CreateString("s"), true, fb::Type::Utf8, fb::CreateUtf8(b).Union());
  auto s = fb::CreateSchema(b, fb::Endianness::Little, b.CreateVector(std::vector{f}));
  return header_of(b, fb::MessageHeader::Schema, s.Union(), 0);
}

std::vector<uint8_t> batch_header(int64_t length, std::vector<fb::FieldNode> nodes,
                                  std::vector<fb::Buffer> bufs, int64_t body_len) {
  flatbuffers::FlatBufferBuilder b;
  auto rb = fb::CreateRecordBatch(b, length, b.CreateVectorOfStructs(nodes), b.CreateVectorOfStructs(bufs));
  return header_of(b, fb::MessageHeader::RecordBatch, rb.Union(), body_len);
}

std::string decode_error(const std::vector<uint8_t>& schema, const std::vector<uint8_t>& header,
                         const std::vector<uint8_t>& body) {
  StreamDecoder d;
  auto s = d.decode(schema, {}, nullptr);
  if (!s.ok()) return "schema: " + s.error().reason;
  auto r = d.decode(header, body, nullptr);
  return r.ok() ? "" : r.error().reason;
}

TEST(ArrowReader, MalformedBatchesAreErrors) {
  const std::vector<uint8_t> body(64, 0);
  auto i32 = int32_schema();
  auto utf8 = utf8_schema();
  auto offsets_body = [](std::vector<int32_t> offs) {
    std::vector<uint8_t> b(64, 'x');
    std::memcpy(b.data(), offs.data(), offs.size() * 4);
    return b;
  };
  struct Case {
    const char* what;
    std::string error;
  } cases[] = {
      {"sane", decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}, {0, 8}}, 64), body)},
      {"buffer past the body", decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}, {60, 8}}, 64), body)},
      {"buffer end overflows",
       decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}, {INT64_MAX, 8}}, 64), body)},
      {"values too short", decode_error(i32, batch_header(20, {{20, 0}}, {{0, 0}, {0, 8}}, 64), body)},
      {"length overflows",
       decode_error(i32, batch_header(INT64_MAX / 2, {{INT64_MAX / 2, 0}}, {{0, 0}, {0, 8}}, 64), body)},
      {"null count above length", decode_error(i32, batch_header(2, {{2, 3}}, {{0, 1}, {0, 8}}, 64), body)},
      {"missing buffers", decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}}, 64), body)},
      {"missing nodes", decode_error(i32, batch_header(2, {}, {{0, 0}, {0, 8}}, 64), body)},
      {"column length differs", decode_error(i32, batch_header(1, {{2, 0}}, {{0, 0}, {0, 8}}, 64), body)},
      {"offsets decrease", decode_error(utf8, batch_header(3, {{3, 0}}, {{0, 0}, {0, 16}, {16, 8}}, 64),
                                        offsets_body({0, 5, 2, 6}))},
      {"offset past data", decode_error(utf8, batch_header(2, {{2, 0}}, {{0, 0}, {0, 12}, {16, 8}}, 64),
                                        offsets_body({0, 2, 9}))},
      {"negative first offset",
       decode_error(utf8, batch_header(1, {{1, 0}}, {{0, 0}, {0, 8}, {16, 8}}, 64), offsets_body({-1, 2}))},
      {"good offsets", decode_error(utf8, batch_header(2, {{2, 0}}, {{0, 0}, {0, 12}, {16, 8}}, 64),
                                    offsets_body({0, 2, 8}))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "sane" || std::string(c.what) == "good offsets")
      EXPECT_EQ(c.error, "");
    else
      EXPECT_NE(c.error, "");
  }

  // A record batch without a schema, a dictionary batch of an unknown id.
  StreamDecoder fresh;
  EXPECT_FALSE(fresh.decode(batch_header(2, {{2, 0}}, {{0, 0}, {0, 8}}, 64), body, nullptr).ok());
  flatbuffers::FlatBufferBuilder b;
  auto rb = fb::CreateRecordBatch(b, 0, b.CreateVectorOfStructs(std::vector<fb::FieldNode>{{0, 0}}),
                                  b.CreateVectorOfStructs(std::vector<fb::Buffer>{{0, 0}, {0, 0}}));
  auto dict =
      header_of(b, fb::MessageHeader::DictionaryBatch, fb::CreateDictionaryBatch(b, 99, rb).Union(), 0);
  StreamDecoder d;
  ASSERT_TRUE(d.decode(i32, {}, nullptr).ok());
  auto r = d.decode(dict, {}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, "unknown dictionary id 99");
}

// A record batch whose dictionary never came: the key column has nothing to point into.
TEST(ArrowReader, DictionaryMustPrecedeItsBatch) {
  auto s = read_fixture("dictionary.arrows");
  std::vector<uint8_t> no_dict;
  size_t at = 0;
  int k = 0;
  while (at + 8 <= s.size()) {
    int32_t len;
    std::memcpy(&len, s.data() + at + 4, 4);
    size_t body = len ? size_t(message_body_length({s.data() + at + 8, size_t(len)}).value()) : 0;
    size_t end = at + 8 + size_t(len) + body;
    if (k++ != 1) no_dict.insert(no_dict.end(), s.begin() + at, s.begin() + end);
    if (!len) break;
    at = end;
  }
  auto r = read_ipc_stream(no_dict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().reason, "no dictionary with id 0");
}

}  // namespace
}  // namespace kdb::arrow
