/*
 * Turns Arrow IPC messages into record batches, either one message at a time or from a whole
 * stream held in memory. Each header is brought to 8-byte alignment and verified before a field of
 * it is read, then decode dispatches on the message type. A schema message resets the decoder's
 * schema and dictionary table, dictionary batches fill that table, and record batches are read
 * against both, so the schema has to come first. read_ipc_stream does the framing and feeds each
 * message to one decoder.
 */
#include "arrow/ipc_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include "arrow/ipc_reader_internal.h"

namespace kdb::arrow {
namespace fb = ipc::fb;
using ipc::invalid;

namespace {

// Flatbuffers reads scalars through typed pointers, so a header that is not 8-byte aligned (a
// protobuf string gives no promise) is copied before it is verified.
struct AlignedHeader {
  // 64-bit words make the copy 8-byte aligned. `bytes` points either here or at the caller's
  // memory, so the struct must outlive any Message pointer taken from it.
  std::vector<uint64_t> storage;
  std::span<const uint8_t> bytes;
  explicit AlignedHeader(std::span<const uint8_t> h) {
    if (reinterpret_cast<uintptr_t>(h.data()) % 8 == 0) {
      bytes = h;
    } else {
      // Rounds up to whole words: 13 bytes take 2 words, while the span keeps the true size of 13.
      storage.resize((h.size() + 7) / 8);
      if (!h.empty()) std::memcpy(storage.data(), h.data(), h.size());
      bytes = {reinterpret_cast<const uint8_t*>(storage.data()), h.size()};
    }
  }
};

Result<const fb::Message*> verified_message(std::span<const uint8_t> header) {
  if (header.size() < 8 || header.size() >= uint64_t(FLATBUFFERS_MAX_BUFFER_SIZE))
    return invalid("message header of a bad size");
  // Nesting is capped at 64 * 2 + 16 = 144 levels and the number of tables at 1000000, which
  // bounds the work a header can cause.
  flatbuffers::Verifier verifier(header.data(), header.size(), ipc::kMaxDepth * 2 + 16, 1000000);
  if (!fb::VerifyMessageBuffer(verifier)) return invalid("message header fails verification");
  const fb::Message* m = fb::GetMessage(header.data());
  if (m->version() < fb::MetadataVersion::V4) return invalid("metadata versions before V4 are not supported");
  // Callers cast the length to uint64_t, where a negative one would turn into a huge size.
  if (m->bodyLength() < 0) return invalid("negative body length");
  return m;
}

}  // namespace

Result<int64_t> message_body_length(std::span<const uint8_t> header) {
  AlignedHeader h(header);
  const fb::Message* m = TRY(verified_message(h.bytes));
  return m->bodyLength();
}

Result<std::optional<RecordBatch>> StreamDecoder::decode(std::span<const uint8_t> header,
                                                         std::span<const uint8_t> body,
                                                         std::shared_ptr<const void> body_owner) {
  // Must come before verification, which refuses headers under 8 bytes.
  if (header.empty() && body.empty()) return std::optional<RecordBatch>();
  AlignedHeader h(header);
  const fb::Message* m = TRY(verified_message(h.bytes));
  if (uint64_t(m->bodyLength()) > body.size()) return invalid("body shorter than its header announces");
  // Surplus bytes after the announced length are cut off, so buffers are checked against the
  // announced body alone.
  const std::span<const uint8_t> announced = body.first(size_t(m->bodyLength()));

  switch (m->header_type()) {
    case fb::MessageHeader::Schema: {
      ipc::DictTypes dict_types;
      schema_ = TRY(ipc::read_schema(m->header_as_Schema(), dict_types));
      // Reached when the new schema has been read in full; a schema that fails leaves the old
      // state as it was. The entries made next have a type but no values until their dictionary
      // batch arrives.
      dictionaries_.clear();
      for (auto& [id, t] : dict_types) dictionaries_[id] = Dictionary{t, nullptr};
      return std::optional<RecordBatch>();
    }
    case fb::MessageHeader::DictionaryBatch:
      if (!schema_) return invalid("dictionary batch before the schema");
      TRY(ipc::read_dictionary_batch(m->header_as_DictionaryBatch(), announced, body_owner, dictionaries_));
      return std::optional<RecordBatch>();
    case fb::MessageHeader::RecordBatch:
      if (!schema_) return invalid("record batch before the schema");
      return std::optional<RecordBatch>(TRY(
          ipc::read_record_batch(m->header_as_RecordBatch(), announced, body_owner, schema_, dictionaries_)));
    default: return invalid("unsupported message type " + std::to_string(int(m->header_type())));
  }
}

Result<std::vector<RecordBatch>> read_ipc_stream(std::span<const uint8_t> stream) {
  // The batches are views into this copy and share its ownership, so it lives until the last of
  // them is gone.
  auto copy = std::make_shared<std::vector<uint8_t>>(stream.begin(), stream.end());
  const uint8_t* p = copy->data();
  uint64_t left = copy->size();
  StreamDecoder decoder;
  std::vector<RecordBatch> out;
  while (left > 0) {
    if (left < 4) return invalid("truncated message prefix");
    uint32_t word = load<uint32_t>(p);
    p += 4, left -= 4;
    // After the marker comes the length. Without a marker, the word just read is the length
    // itself.
    if (word == 0xFFFFFFFFu) {
      if (left < 4) return invalid("truncated message prefix");
      word = load<uint32_t>(p);
      p += 4, left -= 4;
    }
    int32_t len = int32_t(word);
    // A zero length ends the stream, and bytes after it are not looked at.
    if (len == 0) break;
    if (len < 0 || uint64_t(len) > left) return invalid("truncated message header");
    std::span<const uint8_t> header(p, size_t(len));
    p += len, left -= uint64_t(len);
    // The length of the body is known from the header alone, so the header is verified here once
    // and again inside decode.
    int64_t body_len = TRY(message_body_length(header));
    if (uint64_t(body_len) > left) return invalid("truncated message body");
    std::span<const uint8_t> body(p, size_t(body_len));
    p += body_len, left -= uint64_t(body_len);
    auto batch = TRY(decoder.decode(header, body, copy));
    if (batch) out.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace kdb::arrow
