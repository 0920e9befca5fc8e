#pragma once
// What the parts of the IPC stream reader share (schema, record batch and dictionary reading);
// callers include arrow/ipc_reader.h.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "arrow/Message_generated.h"
#include "arrow/Schema_generated.h"
#include "arrow/ipc_reader.h"

namespace kdb::arrow::ipc {
namespace fb = org::apache::arrow::flatbuf;

constexpr int kMaxDepth = 64;

inline Error invalid(std::string reason) { return Error(Status::InvalidArg, std::move(reason)); }

// Overflow-checked arithmetic on the 64-bit counts of the format; sizes are compared as uint64_t so
// the checks hold where size_t is 32 bits.
inline bool mul_ok(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }
inline bool add_ok(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

inline uint64_t bitmap_bytes(int64_t length) { return (uint64_t(length) + 7) / 8; }

// The dictionaries of a stream by id, as the decoder keeps them.
using Dictionaries = std::map<int64_t, StreamDecoder::Dictionary>;

// ---- schema (ipc_schema_reader.cc) --------------------------------------------------------------

// The dictionary ids a schema declares, with their value types.
using DictTypes = std::map<int64_t, std::shared_ptr<const DataType>>;

Result<std::shared_ptr<const Schema>> read_schema(const fb::Schema* s, DictTypes& dict_types);

// ---- record batches (ipc_batch_reader.cc) ---------------------------------------------------------

// A record batch body being read: the field nodes and buffers are taken in order.
struct Body {
  const fb::RecordBatch* rb;
  const uint8_t* data;
  uint64_t size;
  const std::shared_ptr<const void>& owner;
  const Dictionaries& dicts;
  uint32_t node_i = 0, buf_i = 0, var_i = 0;

  // The next field node and the next buffer, each checked against the batch and the body.
  Result<fb::FieldNode> node();
  Result<Buffer> buffer();
};

// One array of `type` and its children, validated in full.
Result<std::shared_ptr<const ArrayData>> read_array(Body& body, const std::shared_ptr<const DataType>& type,
                                                    int depth);
Result<void> check_record_batch_header(const fb::RecordBatch* rb);
// `body` is the message body as long as its header announces.
Result<RecordBatch> read_record_batch(const fb::RecordBatch* rb, std::span<const uint8_t> body,
                                      const std::shared_ptr<const void>& owner,
                                      const std::shared_ptr<const Schema>& schema, const Dictionaries& dicts);

// ---- dictionary batches (ipc_dictionary.cc) -------------------------------------------------------

// Sets or (a delta) extends the values of the dictionary the batch names.
Result<void> read_dictionary_batch(const fb::DictionaryBatch* d, std::span<const uint8_t> body,
                                   const std::shared_ptr<const void>& owner, Dictionaries& dicts);

}  // namespace kdb::arrow::ipc
