#pragma once
// Columnar arrays as views over shared buffers. An ArrayData never copies its bytes: the buffers
// point into memory (usually a Flight message body) that `owner` keeps alive.
//
// Buffer order by type (index 0 is always the validity bitmap, null when the array has no nulls):
//   Null: none.  Boolean and fixed-width types, Dictionary (the indices): validity, values.
//   Utf8/Binary (32-bit offsets), LargeUtf8/LargeBinary (64-bit): validity, offsets, bytes.
//   Utf8View/BinaryView: validity, 16-byte view records, then the variadic data buffers.
//   List/LargeList/Map: validity, offsets; ListView/LargeListView: validity, offsets, sizes.
//   FixedSizeList, Struct: validity.  Union: null, type codes, offsets (dense only).
//   RunEndEncoded: none (children run ends and values).
//
// Bodies that come out of protobuf strings carry no alignment guarantee, so every typed read
// goes through memcpy.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow/type.h"

namespace kdb::arrow {

struct Buffer {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

template <class T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// IEEE 754 binary16 to binary32; every half value is exact in single precision, NaN payloads kept.
inline float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  const uint32_t mantissa = h & 0x3ff;
  uint32_t bits;
  if (exponent == 0) {
    const float magnitude = std::ldexp(float(mantissa), -24);  // zero or subnormal
    return sign ? -magnitude : magnitude;
  } else if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

struct ArrayData {
  std::shared_ptr<const DataType> type;
  int64_t length = 0;
  int64_t null_count = 0;  // -1 when not known (after a slice)
  int64_t offset = 0;
  std::vector<Buffer> buffers;
  std::vector<std::shared_ptr<const ArrayData>> children;
  std::shared_ptr<const ArrayData> dictionary;  // Dictionary: the values
  std::shared_ptr<const void> owner;

  bool is_valid(int64_t i) const {
    if (type->id == TypeId::Null) return false;
    if (buffers.empty() || buffers[0].data == nullptr) return true;
    return get_bit(buffers[0].data, offset + i);
  }
  bool is_null(int64_t i) const { return !is_valid(i); }

  // Fixed-width value i of buffer 1 (values / indices / type codes' neighbours).
  template <class T>
  T value(int64_t i) const {
    return load<T>(buffers[1].data + (offset + i) * int64_t(sizeof(T)));
  }
  const uint8_t* value_ptr(int64_t i, int width) const { return buffers[1].data + (offset + i) * width; }
  bool bool_value(int64_t i) const { return get_bit(buffers[1].data, offset + i); }

  // Start and end of element i in the offsets buffer (buffer 1), 32- or 64-bit.
  template <class O>
  std::pair<int64_t, int64_t> range(int64_t i) const {
    const uint8_t* p = buffers[1].data + (offset + i) * int64_t(sizeof(O));
    return {int64_t(load<O>(p)), int64_t(load<O>(p + sizeof(O)))};
  }

  // The bytes of slot i of a Utf8/Binary/LargeUtf8/LargeBinary/view array.
  std::string_view bytes(int64_t i) const;
};

// Slot i of a view array: the 16-byte record is length, then 12 inline bytes or a 4-byte prefix,
// a buffer index and an offset.
inline std::string_view view_bytes(const ArrayData& a, int64_t i) {
  const uint8_t* v = a.buffers[1].data + (a.offset + i) * 16;
  int32_t len = load<int32_t>(v);
  if (len <= 12) return {reinterpret_cast<const char*>(v + 4), size_t(len)};
  int32_t buf = load<int32_t>(v + 8);
  int32_t off = load<int32_t>(v + 12);
  return {reinterpret_cast<const char*>(a.buffers[2 + buf].data + off), size_t(len)};
}

inline std::string_view ArrayData::bytes(int64_t i) const {
  switch (type->id) {
    case TypeId::Utf8:
    case TypeId::Binary: {
      auto [b, e] = range<int32_t>(i);
      return {reinterpret_cast<const char*>(buffers[2].data) + b, size_t(e - b)};
    }
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: {
      auto [b, e] = range<int64_t>(i);
      return {reinterpret_cast<const char*>(buffers[2].data) + b, size_t(e - b)};
    }
    case TypeId::Utf8View:
    case TypeId::BinaryView: return view_bytes(*this, i);
    case TypeId::FixedSizeBinary:
      return {reinterpret_cast<const char*>(value_ptr(i, type->fixed_size)), size_t(type->fixed_size)};
    default: return {};
  }
}

struct RecordBatch {
  std::shared_ptr<const Schema> schema;
  int64_t num_rows = 0;
  std::vector<std::shared_ptr<const ArrayData>> columns;
};

// A shallow view of `length` slots of `array` from slot `offset` (the caller keeps it in range).
// Struct, sparse Union and FixedSizeList children are addressed through the parent's offset.
std::shared_ptr<const ArrayData> slice(const std::shared_ptr<const ArrayData>& array, int64_t offset,
                                       int64_t length);

}  // namespace kdb::arrow
