#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "arrow/Message_generated.h"
#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow/json_rows.h"
#include "arrow_test_util.h"

namespace kdb::arrow {
namespace {

using testing::expected_fixtures;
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

struct Frame {
  size_t header_at, header_len, body_at, body_len;
};

std::vector<Frame> frames(const std::vector<uint8_t>& s) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at + 8 <= s.size()) {
    int32_t len;
    std::memcpy(&len, s.data() + at + 4, 4);
    if (len == 0) break;
    std::span<const uint8_t> header(s.data() + at + 8, size_t(len));
    size_t body = size_t(message_body_length(header).value());
    out.push_back({at + 8, size_t(len), at + 8 + size_t(len), body});
    at += 8 + size_t(len) + body;
  }
  return out;
}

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

// A dictionary of FixedSizeBinary(0) values and a delta to it: the joined values have no bytes (the
// fuzzing input that found a copy from a null buffer).
TEST(ArrowReader, ZeroWidthDictionaryDelta) {
  std::ifstream in(std::string(KORVELDB_SOURCE_DIR) + "/fuzz/seeds/arrow_reader/zero_width_delta.arrows",
                   std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto fs = frames(bytes);
  ASSERT_EQ(fs.size(), 5u);  // schema, dictionary, batch, delta, batch
  const auto* delta = org::apache::arrow::flatbuf::GetMessage(bytes.data() + fs[3].header_at);
  ASSERT_TRUE(delta->header_as_DictionaryBatch());
  EXPECT_TRUE(delta->header_as_DictionaryBatch()->isDelta());

  auto batches = read_ipc_stream(bytes);
  ASSERT_TRUE(batches.ok()) << batches.error().reason;
  ASSERT_EQ(batches->size(), 2u);
  const RecordBatch& second = (*batches)[1];
  ASSERT_TRUE(second.columns[0]->dictionary);
  EXPECT_EQ(second.columns[0]->dictionary->length, 3);
  EXPECT_EQ(second.columns[0]->dictionary->type->fixed_size, 0);
  auto again = serialize_batch_to_ipc(second);
  ASSERT_TRUE(again.ok()) << again.error().reason;
  auto back = read_ipc_stream({again->data(), again->size()});
  ASSERT_TRUE(back.ok()) << back.error().reason;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].columns[0]->dictionary->length, 3);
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
