// Feeds arbitrary message sequences to the IPC stream decoder, then renders every decoded batch as
// JSON rows and writes it again, and reads the written stream back.
//
// Input: IPC stream framing (optional FF FF FF FF, int32 metadata length, metadata, body), the
// body length taken from the header when it verifies and cut at the end of the input; so the
// fixtures of the unit tests are seeds as they are.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow/json_rows.h"

namespace {

// Rows are materialised per slot; batches of bufferless arrays (Null columns) can claim billions
// of rows, which the memory budget of a fuzzing run does not cover.
constexpr int64_t kMaxRowsForJson = 1 << 16;

void exercise(const kdb::arrow::RecordBatch& batch) {
  if (batch.num_rows <= kMaxRowsForJson) (void)kdb::arrow::record_batch_to_json_rows(batch);
  auto bytes = kdb::arrow::serialize_batch_to_ipc(batch);
  if (!bytes.ok()) return;
  auto back = kdb::arrow::read_ipc_stream({bytes->data(), bytes->size()});
  if (!back.ok() || back->size() != 1) __builtin_trap();  // our own output must read back
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto owner = std::make_shared<std::vector<uint8_t>>(data, data + size);
  const uint8_t* p = owner->data();
  size_t left = owner->size();
  kdb::arrow::StreamDecoder decoder;
  while (left >= 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    p += 4, left -= 4;
    if (word == 0xFFFFFFFFu) {
      if (left < 4) break;
      std::memcpy(&word, p, 4);
      p += 4, left -= 4;
    }
    if (word == 0 || word > left) break;
    std::span<const uint8_t> header(p, word);
    p += word, left -= word;
    size_t body_len = 0;
    if (auto n = kdb::arrow::message_body_length(header); n.ok())
      body_len = size_t(std::min<uint64_t>(uint64_t(*n), left));
    std::span<const uint8_t> body(p, body_len);
    p += body_len, left -= body_len;
    auto r = decoder.decode(header, body, owner);
    if (r.ok() && r->has_value()) exercise(**r);
  }
  return 0;
}
