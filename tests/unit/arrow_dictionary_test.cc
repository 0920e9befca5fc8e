#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "arrow/Message_generated.h"
#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow_test_util.h"

namespace kdb::arrow {
namespace {

using testing::frames;
using testing::read_fixture;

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
