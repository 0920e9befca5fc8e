#pragma once
// Arrow IPC stream writer: one complete stream per record batch (schema message, the dictionaries
// its dictionary-encoded columns need, the record batch message, end-of-stream marker), 64-byte
// alignment, metadata version V5, no compression.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "arrow/array.h"
#include "common/result.h"

namespace kdb::arrow {

// A growing byte buffer on malloc'd memory, so the bytes can be handed to another owner (a Node
// external Buffer) without a copy: release() gives up the memory, free_released() frees it.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr, o.size_ = o.capacity_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ~ByteBuffer() { std::free(data_); }

  // Makes room for `n` more bytes; false when memory runs out.
  bool reserve_more(size_t n);
  // Appends `n` bytes (room must have been reserved).
  void append(const void* p, size_t n);
  void append_zeros(size_t n);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Hands the memory to the caller (free it with free_released); the buffer is empty afterwards.
  uint8_t* release(size_t& size, size_t& capacity);
  static void free_released(void* data) { std::free(data); }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

Result<ByteBuffer> serialize_batch_to_ipc(const RecordBatch& batch);

}  // namespace kdb::arrow
