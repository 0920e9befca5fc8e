// Dictionary deltas: the values a dictionary had, followed by those of its delta.

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arrow/ipc_reader_internal.h"

namespace kdb::arrow::ipc {

namespace {

// Memory of arrays built here rather than viewed in a message body.
struct OwnedBuffers {
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<std::shared_ptr<const void>> parts;
};

std::vector<uint8_t> concat_bitmaps(const ArrayData& a, const ArrayData& b, int idx) {
  std::vector<uint8_t> out(bitmap_bytes(a.length + b.length), 0);
  auto put = [&](const ArrayData& x, int64_t at) {
    const Buffer& src = x.buffers[idx];
    for (int64_t i = 0; i < x.length; ++i) {
      bool bit = idx == 0 ? x.is_valid(i) : get_bit(src.data, x.offset + i);
      if (bit) out[(at + i) >> 3] |= uint8_t(1u << ((at + i) & 7));
    }
  };
  put(a, 0);
  put(b, a.length);
  return out;
}

template <class O>
std::vector<uint8_t> concat_offsets(const ArrayData& a, const ArrayData& b) {
  std::vector<uint8_t> out((size_t(a.length + b.length) + 1) * sizeof(O));
  int64_t base = 0;
  size_t pos = 0;
  auto put = [&](int64_t v) {
    O o = O(v);
    std::memcpy(out.data() + pos++ * sizeof(O), &o, sizeof(O));
  };
  put(0);
  for (const ArrayData* x : {&a, &b})
    for (int64_t i = 0; i < x->length; ++i) {
      auto [s, e] = x->range<O>(i);
      base += e - s;
      put(base);
    }
  return out;
}

}  // namespace

Result<std::shared_ptr<const ArrayData>> concat(const ArrayData& a, const ArrayData& b) {
  auto own = std::make_shared<OwnedBuffers>();
  auto out = std::make_shared<ArrayData>();
  out->type = a.type;
  int64_t total;
  if (!add_ok(a.length, b.length, &total)) return invalid("dictionary delta overflows");
  out->length = total;
  out->null_count = (a.null_count < 0 || b.null_count < 0) ? -1 : a.null_count + b.null_count;
  own->parts = {a.owner, b.owner};
  bool nulls = a.null_count != 0 || b.null_count != 0;
  auto add = [&](std::vector<uint8_t> v) {
    own->buffers.push_back(std::move(v));
    return Buffer{own->buffers.back().data(), own->buffers.back().size()};
  };
  own->buffers.reserve(4);
  const DataType& t = *a.type;
  if (t.id == TypeId::Null) {
    // no buffers
  } else {
    out->buffers.push_back(nulls ? add(concat_bitmaps(a, b, 0)) : Buffer{});
    if (t.id == TypeId::Boolean) {
      out->buffers.push_back(add(concat_bitmaps(a, b, 1)));
    } else if (int w = fixed_width_bytes(t); w > 0 || t.id == TypeId::FixedSizeBinary) {
      const size_t a_bytes = size_t(a.length) * size_t(w), b_bytes = size_t(b.length) * size_t(w);
      std::vector<uint8_t> v(a_bytes + b_bytes);
      // Zero-width values (FixedSizeBinary(0)) have no bytes, and may have no buffer, to copy.
      if (a_bytes) std::memcpy(v.data(), a.value_ptr(0, w), a_bytes);
      if (b_bytes) std::memcpy(v.data() + a_bytes, b.value_ptr(0, w), b_bytes);
      out->buffers.push_back(add(std::move(v)));
    } else if (t.id == TypeId::Utf8 || t.id == TypeId::Binary || t.id == TypeId::LargeUtf8 ||
               t.id == TypeId::LargeBinary) {
      bool large = t.id == TypeId::LargeUtf8 || t.id == TypeId::LargeBinary;
      std::vector<uint8_t> data;
      for (const ArrayData* x : {&a, &b})
        for (int64_t i = 0; i < x->length; ++i) {
          std::string_view s = x->bytes(i);
          data.insert(data.end(), s.begin(), s.end());
        }
      if (!large && data.size() > size_t(std::numeric_limits<int32_t>::max()))
        return invalid("dictionary delta too large for 32-bit offsets");
      out->buffers.push_back(add(large ? concat_offsets<int64_t>(a, b) : concat_offsets<int32_t>(a, b)));
      out->buffers.push_back(add(std::move(data)));
    } else if (t.id == TypeId::Utf8View || t.id == TypeId::BinaryView) {
      // Keep every data buffer of both arrays; shift b's buffer indices past a's.
      std::vector<uint8_t> views(size_t(total) * 16);
      if (a.length) std::memcpy(views.data(), a.buffers[1].data + a.offset * 16, size_t(a.length) * 16);
      int32_t shift = int32_t(a.buffers.size() - 2);
      for (int64_t i = 0; i < b.length; ++i) {
        uint8_t* v = views.data() + size_t(a.length + i) * 16;
        std::memcpy(v, b.buffers[1].data + (b.offset + i) * 16, 16);
        if (load<int32_t>(v) > 12) {
          int32_t idx = load<int32_t>(v + 8) + shift;
          std::memcpy(v + 8, &idx, 4);
        }
      }
      out->buffers.push_back(add(std::move(views)));
      for (size_t i = 2; i < a.buffers.size(); ++i) out->buffers.push_back(a.buffers[i]);
      for (size_t i = 2; i < b.buffers.size(); ++i) out->buffers.push_back(b.buffers[i]);
    } else {
      return invalid("dictionary deltas of type " + std::string(type_name(t.id)) + " are not supported");
    }
  }
  out->owner = own;
  return std::shared_ptr<const ArrayData>(std::move(out));
}

}  // namespace kdb::arrow::ipc
