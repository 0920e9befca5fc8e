#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "arrow/Message_generated.h"
#include "arrow/ipc_reader.h"
#include "arrow/json_rows.h"
#include "arrow_test_util.h"

namespace kdb::arrow {
namespace {
namespace fb = org::apache::arrow::flatbuf;
using testing::expected_fixtures;
using testing::Frame;
using testing::frames;
using testing::read_fixture;
using testing::tagged;

// Every fixture reads, batch by batch, to the rows (or the batch failure) the generator recorded.
TEST(ArrowReader, FixturesReadToTheirExpectedRows) {
  auto expected = expected_fixtures();
  ASSERT_FALSE(expected.empty());
  for (auto& [name, fx] : expected.items()) {
    SCOPED_TRACE(name);
    auto bytes = read_fixture(name + ".arrows");
    auto batches = read_ipc_stream(bytes);
    ASSERT_TRUE(batches.ok()) << batches.error().reason;
    ASSERT_EQ(batches->size(), fx["batches"].size());
    for (size_t b = 0; b < batches->size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b));
      const auto& want = fx["batches"][b];
      auto rows = record_batch_to_json_rows((*batches)[b]);
      if (want.contains("error")) {
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error().reason, want["error"].get<std::string>());
        continue;
      }
      ASSERT_TRUE(rows.ok()) << rows.error().reason;
      ASSERT_EQ(rows->size(), want["rows"].size());
      for (size_t r = 0; r < rows->size(); ++r)
        EXPECT_TRUE(tagged((*rows)[r]) == want["rows"][r])
            << "row " << r << ": " << tagged((*rows)[r]).dump() << " != " << want["rows"][r].dump();
    }
  }
}

TEST(ArrowReader, DecodesMessagesOneAtATime) {
  // The same stream through StreamDecoder by hand, as a Flight stream would deliver it, with a
  // message of neither header nor body (app_metadata alone) before every message and at the end.
  auto bytes = read_fixture("dictionary.arrows");
  StreamDecoder decoder;
  size_t at = 0, batches = 0;
  auto owner = std::make_shared<std::vector<uint8_t>>(bytes);
  auto empty = [&] {
    auto r = decoder.decode({}, {}, owner);
    ASSERT_TRUE(r.ok()) << r.error().reason;
    EXPECT_FALSE(r->has_value());
  };
  while (at + 8 <= owner->size()) {
    empty();
    int32_t len;
    std::memcpy(&len, owner->data() + at + 4, 4);
    if (len == 0) break;
    std::span<const uint8_t> header(owner->data() + at + 8, size_t(len));
    int64_t body_len = message_body_length(header).value();
    std::span<const uint8_t> body(owner->data() + at + 8 + len, size_t(body_len));
    auto r = decoder.decode(header, body, owner);
    ASSERT_TRUE(r.ok()) << r.error().reason;
    batches += r->has_value();
    at += 8 + size_t(len) + size_t(body_len);
  }
  empty();
  EXPECT_EQ(batches, 3u);
  ASSERT_TRUE(decoder.schema());
  EXPECT_EQ(decoder.schema()->fields[0].type->id, TypeId::Dictionary);
}

// ---- malformed input --------------------------------------------------------------------------

// Runs a stream's messages through a decoder and returns the first error.
std::string first_error(const std::vector<uint8_t>& s, const std::vector<Frame>& fs, size_t skip = SIZE_MAX) {
  StreamDecoder d;
  auto owner = std::make_shared<std::vector<uint8_t>>(s);
  for (size_t k = 0; k < fs.size(); ++k) {
    if (k == skip) continue;
    auto r = d.decode({owner->data() + fs[k].header_at, fs[k].header_len},
                      {owner->data() + fs[k].body_at, fs[k].body_len}, owner);
    if (!r.ok()) return r.error().reason;
  }
  return "";
}

TEST(ArrowReader, MalformedStreamsAreErrors) {
  auto good = read_fixture("primitives.arrows");
  ASSERT_TRUE(read_ipc_stream(good).ok());
  // Truncation anywhere inside a message (header or body) fails.
  for (size_t cut : {size_t(3), size_t(10), size_t(100), good.size() / 2, good.size() - 9}) {
    std::vector<uint8_t> t(good.begin(), good.begin() + cut);
    EXPECT_FALSE(read_ipc_stream(t).ok()) << cut;
  }
  auto fs = frames(good);
  ASSERT_GE(fs.size(), 2u);
  // No schema first.
  EXPECT_NE(first_error(good, fs, 0), "");
  // A header cut short, and a body shorter than announced.
  {
    StreamDecoder d;
    auto owner = std::make_shared<std::vector<uint8_t>>(good);
    ASSERT_TRUE(d.decode({owner->data() + fs[0].header_at, fs[0].header_len}, {}, owner).ok());
    EXPECT_FALSE(d.decode({owner->data() + fs[1].header_at, fs[1].header_len / 2},
                          {owner->data() + fs[1].body_at, fs[1].body_len}, owner)
                     .ok());
    EXPECT_FALSE(d.decode({owner->data() + fs[1].header_at, fs[1].header_len},
                          {owner->data() + fs[1].body_at, fs[1].body_len - 1}, owner)
                     .ok());
  }
  // A body without its header.
  {
    StreamDecoder d;
    auto owner = std::make_shared<std::vector<uint8_t>>(good);
    ASSERT_TRUE(d.decode({owner->data() + fs[0].header_at, fs[0].header_len}, {}, owner).ok());
    auto r = d.decode({}, {owner->data() + fs[1].body_at, fs[1].body_len}, owner);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason, "message header of a bad size");
  }
  // Garbage in place of a header fails verification.
  {
    std::vector<uint8_t> junk(64, 0xAB);
    StreamDecoder d;
    EXPECT_FALSE(d.decode(junk, {}, nullptr).ok());
  }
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

std::vector<uint8_t> large_utf8_schema() {
  flatbuffers::FlatBufferBuilder b;
  auto f = fb::CreateField(b, b.CreateString("s"), true, fb::Type::LargeUtf8, fb::CreateLargeUtf8(b).Union());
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
  auto large_utf8 = large_utf8_schema();
  auto large_offsets_body = [](std::vector<int64_t> offs) {
    std::vector<uint8_t> b(64, 'x');
    std::memcpy(b.data(), offs.data(), offs.size() * 8);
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
      // Lengths and offsets that a 32-bit size_t would cut to something that fits the body.
      {"buffer offset at 2^32",
       decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}, {int64_t{1} << 32, 8}}, 64), body)},
      {"buffer offset at 2^31",
       decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}, {int64_t{1} << 31, 8}}, 64), body)},
      {"buffer length 2^32 + 8",
       decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}, {0, (int64_t{1} << 32) + 8}}, 64), body)},
      {"buffer ending past 2^32",
       decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}, {(int64_t{1} << 32) - 4, 8}}, 64), body)},
      {"length 2^32 + 2",
       decode_error(i32,
                    batch_header((int64_t{1} << 32) + 2, {{(int64_t{1} << 32) + 2, 0}}, {{0, 0}, {0, 8}}, 64),
                    body)},
      {"length 2^31",
       decode_error(i32, batch_header(int64_t{1} << 31, {{int64_t{1} << 31, 0}}, {{0, 0}, {0, 8}}, 64),
                    body)},
      {"length 2^31 - 1, values 4 bytes each",
       decode_error(i32, batch_header(INT32_MAX, {{INT32_MAX, 0}}, {{0, 0}, {0, 8}}, 64), body)},
      {"body of 2^32 + 64 bytes announced",
       decode_error(i32, batch_header(2, {{2, 0}}, {{0, 0}, {0, 8}}, (int64_t{1} << 32) + 64), body)},
      {"large offset past 2^32",
       decode_error(large_utf8, batch_header(1, {{1, 0}}, {{0, 0}, {0, 16}, {16, 8}}, 64),
                    large_offsets_body({0, (int64_t{1} << 32) + 2}))},
      {"large offset at 2^63 - 1",
       decode_error(large_utf8, batch_header(1, {{1, 0}}, {{0, 0}, {0, 16}, {16, 8}}, 64),
                    large_offsets_body({0, INT64_MAX}))},
      {"good large offsets",
       decode_error(large_utf8, batch_header(1, {{1, 0}}, {{0, 0}, {0, 16}, {16, 8}}, 64),
                    large_offsets_body({0, 8}))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "sane" || std::string(c.what).starts_with("good "))
      EXPECT_EQ(c.error, "");
    else
      EXPECT_NE(c.error, "");
  }

  // The same announcement in a whole stream: the body length is checked before it narrows.
  {
    auto framed = [](std::vector<uint8_t> header, std::vector<uint8_t> body) {
      header.resize((header.size() + 7) / 8 * 8);
      std::vector<uint8_t> out = {0xff, 0xff, 0xff, 0xff};
      const uint32_t len = uint32_t(header.size());
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(len >> (8 * i)));
      out.insert(out.end(), header.begin(), header.end());
      out.insert(out.end(), body.begin(), body.end());
      return out;
    };
    auto stream = framed(i32, {});
    auto good_batch = framed(batch_header(2, {{2, 0}}, {{0, 0}, {0, 8}}, 64), body);
    auto bad_batch = framed(batch_header(2, {{2, 0}}, {{0, 0}, {0, 8}}, (int64_t{1} << 32) + 64), body);
    auto good_stream = stream, bad_stream = stream;
    good_stream.insert(good_stream.end(), good_batch.begin(), good_batch.end());
    bad_stream.insert(bad_stream.end(), bad_batch.begin(), bad_batch.end());
    ASSERT_TRUE(read_ipc_stream(good_stream).ok());
    EXPECT_FALSE(read_ipc_stream(bad_stream).ok());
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

// Flips of single bytes across every message header and body never crash and never yield a batch
// that reads outside its body (ASan runs of the unit tests catch the latter).
TEST(ArrowReader, CorruptedBytesNeverCrash) {
  for (const char* name : {"primitives.arrows", "nested.arrows", "dictionary.arrows", "sliced.arrows"}) {
    auto good = read_fixture(name);
    for (size_t at = 0; at < good.size(); at += 3) {
      for (uint8_t x : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0x01)}) {
        auto bad = good;
        bad[at] ^= x;
        auto r = read_ipc_stream(bad);
        if (r.ok())
          for (auto& b : *r) (void)record_batch_to_json_rows(b);
      }
    }
  }
}

}  // namespace
}  // namespace kdb::arrow
