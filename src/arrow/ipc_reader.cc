#include "arrow/ipc_reader.h"

#include <cstring>
#include <limits>
#include <string>

#include "arrow/ipc_reader_internal.h"

namespace kdb::arrow {
using namespace ipc;

namespace {

// Flatbuffers reads scalars through typed pointers, so a header that is not 8-byte aligned (a
// protobuf string gives no promise) is copied before it is verified.
struct AlignedHeader {
  std::vector<uint64_t> storage;
  std::span<const uint8_t> bytes;
  explicit AlignedHeader(std::span<const uint8_t> h) {
    if (reinterpret_cast<uintptr_t>(h.data()) % 8 == 0) {
      bytes = h;
    } else {
      storage.resize((h.size() + 7) / 8);
      if (!h.empty()) std::memcpy(storage.data(), h.data(), h.size());
      bytes = {reinterpret_cast<const uint8_t*>(storage.data()), h.size()};
    }
  }
};

Result<const fb::Message*> verified_message(std::span<const uint8_t> header) {
  if (header.size() < 8 || header.size() >= uint64_t(FLATBUFFERS_MAX_BUFFER_SIZE))
    return invalid("message header of a bad size");
  flatbuffers::Verifier verifier(header.data(), header.size(), kMaxDepth * 2 + 16, 1000000);
  if (!fb::VerifyMessageBuffer(verifier)) return invalid("message header fails verification");
  const fb::Message* m = fb::GetMessage(header.data());
  if (m->version() < fb::MetadataVersion::V4) return invalid("metadata versions before V4 are not supported");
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
  if (header.empty() && body.empty()) return std::optional<RecordBatch>();
  AlignedHeader h(header);
  const fb::Message* m = TRY(verified_message(h.bytes));
  if (uint64_t(m->bodyLength()) > body.size()) return invalid("body shorter than its header announces");
  const uint64_t body_size = uint64_t(m->bodyLength());

  switch (m->header_type()) {
    case fb::MessageHeader::Schema: {
      const fb::Schema* s = m->header_as_Schema();
      if (!s) return invalid("schema message without its schema");
      if (s->endianness() != fb::Endianness::Little) return invalid("big-endian data is not supported");
      auto schema = std::make_shared<Schema>();
      DictTypes dict_types;
      if (s->fields()) {
        schema->fields.reserve(s->fields()->size());
        for (const fb::Field* f : *s->fields()) {
          if (!f) return invalid("null field");
          schema->fields.push_back(TRY(read_field(f, 0, dict_types)));
        }
      }
      schema->metadata = read_metadata(s->custom_metadata());
      schema_ = std::move(schema);
      dictionaries_.clear();
      for (auto& [id, t] : dict_types) dictionaries_[id] = Dictionary{t, nullptr};
      return std::optional<RecordBatch>();
    }
    case fb::MessageHeader::DictionaryBatch: {
      if (!schema_) return invalid("dictionary batch before the schema");
      const fb::DictionaryBatch* d = m->header_as_DictionaryBatch();
      if (!d) return invalid("dictionary message without its batch");
      auto it = dictionaries_.find(d->id());
      if (it == dictionaries_.end()) return invalid("unknown dictionary id " + std::to_string(d->id()));
      TRY(check_record_batch_header(d->data(), body));
      Body b{d->data(), body.data(), body_size, body_owner, dictionaries_};
      auto values = TRY(read_array(b, it->second.value_type, 0));
      if (values->length != d->data()->length()) return invalid("dictionary length does not match its batch");
      if (d->isDelta()) {
        if (!it->second.values) return invalid("dictionary delta before the dictionary");
        it->second.values = TRY(concat(*it->second.values, *values));
      } else {
        it->second.values = std::move(values);
      }
      return std::optional<RecordBatch>();
    }
    case fb::MessageHeader::RecordBatch: {
      if (!schema_) return invalid("record batch before the schema");
      const fb::RecordBatch* rb = m->header_as_RecordBatch();
      TRY(check_record_batch_header(rb, body));
      RecordBatch batch;
      batch.schema = schema_;
      batch.num_rows = rb->length();
      batch.columns.reserve(schema_->fields.size());
      Body b{rb, body.data(), body_size, body_owner, dictionaries_};
      for (const Field& f : schema_->fields) {
        auto col = TRY(read_array(b, f.type, 0));
        if (col->length != batch.num_rows)
          return invalid("column `" + f.name + "` length differs from the batch");
        batch.columns.push_back(std::move(col));
      }
      return std::optional<RecordBatch>(std::move(batch));
    }
    default:
      return invalid("unsupported message type " + std::to_string(int(m->header_type())));
  }
}

Result<std::vector<RecordBatch>> read_ipc_stream(std::span<const uint8_t> stream) {
  auto copy = std::make_shared<std::vector<uint8_t>>(stream.begin(), stream.end());
  const uint8_t* p = copy->data();
  uint64_t left = copy->size();
  StreamDecoder decoder;
  std::vector<RecordBatch> out;
  while (left > 0) {
    if (left < 4) return invalid("truncated message prefix");
    uint32_t word = load<uint32_t>(p);
    p += 4, left -= 4;
    if (word == 0xFFFFFFFFu) {
      if (left < 4) return invalid("truncated message prefix");
      word = load<uint32_t>(p);
      p += 4, left -= 4;
    }
    int32_t len = int32_t(word);
    if (len == 0) break;
    if (len < 0 || uint64_t(len) > left) return invalid("truncated message header");
    std::span<const uint8_t> header(p, size_t(len));
    p += len, left -= uint64_t(len);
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
