#pragma once
// Arrow IPC stream reader. Messages arrive one at a time (a Flight stream hands over a flatbuffer
// `Message` header and its body per message); the decoder keeps the schema and the dictionaries and
// yields record batches whose arrays are views into the message bodies.
//
// Everything read here is untrusted. A batch is validated in full before it is returned (buffers
// inside the body, lengths, null counts, offsets, view records, child lengths, dictionary keys), so
// readers of a returned batch index it without further checks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "arrow/array.h"
#include "arrow/type.h"
#include "common/result.h"

namespace kdb::arrow {

class StreamDecoder {
 public:
  // One encapsulated message: `header` is the flatbuffer Message (no continuation prefix or length),
  // `body` its body, kept alive by `body_owner` for as long as any returned array lives.
  // Schema and DictionaryBatch messages give nullopt; a RecordBatch message gives the batch. A message
  // with neither header nor body carries no Arrow data (Flight sends such messages for their
  // app_metadata alone) and gives nullopt too. Failure reasons describe the bytes; callers say whose.
  Result<std::optional<RecordBatch>> decode(std::span<const uint8_t> header, std::span<const uint8_t> body,
                                            std::shared_ptr<const void> body_owner);

  const std::shared_ptr<const Schema>& schema() const { return schema_; }

  struct Dictionary {
    std::shared_ptr<const DataType> value_type;
    std::shared_ptr<const ArrayData> values;  // null until the first dictionary batch
  };

 private:
  std::shared_ptr<const Schema> schema_;
  std::map<int64_t, Dictionary> dictionaries_;
};

// The body length a verified Message header announces (used to split whole streams).
Result<int64_t> message_body_length(std::span<const uint8_t> header);

// Splits a whole IPC stream (continuation marker, int32 metadata length, metadata, body; ended by a
// zero length or the end of the bytes) and decodes it. The batches share one copy of `stream`.
Result<std::vector<RecordBatch>> read_ipc_stream(std::span<const uint8_t> stream);

}  // namespace kdb::arrow
