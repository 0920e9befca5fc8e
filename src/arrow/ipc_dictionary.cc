// Dictionary batches: the values of a dictionary, or a delta that appends to them.

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arrow/ipc_reader_internal.h"

namespace kdb::arrow::ipc {

namespace {

// Memory of arrays built here rather than viewed in a message body.
struct OwnedBuffers {
  // Growing the outer vector moves the inner ones, and a moved vector keeps its heap block, so the
  // pointers that Joined::add has handed out stay valid.
  std::vector<std::vector<uint8_t>> buffers;
  // Owners of the two inputs. Joined view arrays still point into the inputs' data buffers, so
  // these must live as long as the result.
  std::vector<std::shared_ptr<const void>> parts;
};

// Works bit by bit because either input may start in the middle of a byte. The output starts
// zeroed, so just the set bits are written: with a.length 3, bit 6 of b lands at position 9, which
// is byte 1, mask 2. Index 0 asks is_valid instead of reading the buffer, since an input without
// nulls may have no bitmap.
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

// Rebuilds the offsets as a running sum of value lengths, so neither input has to start at offset
// 0. Lengths 2 and 3 in a and 4 in b give 0, 2, 5, 9. The sum must fit O, which join_binary checks
// before it asks for 32-bit offsets.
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

// The joined array and the memory it owns.
struct Joined {
  std::shared_ptr<OwnedBuffers> own = std::make_shared<OwnedBuffers>();
  std::shared_ptr<ArrayData> out = std::make_shared<ArrayData>();

  // The order of calls is the order of the array's buffers. The bytes move into `own` first,
  // because the pointer has to be that of their final place.
  void add(std::vector<uint8_t> v) {
    own->buffers.push_back(std::move(v));
    out->buffers.push_back(Buffer{own->buffers.back().data(), own->buffers.back().size()});
  }
};

Result<void> join_fixed_width(Joined& j, const ArrayData& a, const ArrayData& b) {
  const int w = fixed_width_bytes(*a.type);
  const size_t a_bytes = size_t(a.length) * size_t(w), b_bytes = size_t(b.length) * size_t(w);
  std::vector<uint8_t> v(a_bytes + b_bytes);
  // Zero-width values (FixedSizeBinary(0)) have no bytes, and may have no buffer, to copy.
  if (a_bytes) std::memcpy(v.data(), a.value_ptr(0, w), a_bytes);
  if (b_bytes) std::memcpy(v.data() + a_bytes, b.value_ptr(0, w), b_bytes);
  j.add(std::move(v));
  return {};
}

// The bytes are gathered first so that their total can be checked before offsets are narrowed to
// 32 bits, but the offsets are added first because they come before the data in the layout.
Result<void> join_binary(Joined& j, const ArrayData& a, const ArrayData& b) {
  const TypeId id = a.type->id;
  bool large = id == TypeId::LargeUtf8 || id == TypeId::LargeBinary;
  std::vector<uint8_t> data;
  for (const ArrayData* x : {&a, &b})
    for (int64_t i = 0; i < x->length; ++i) {
      std::string_view s = x->bytes(i);
      data.insert(data.end(), s.begin(), s.end());
    }
  if (!large && data.size() > size_t(std::numeric_limits<int32_t>::max()))
    return invalid("dictionary delta too large for 32-bit offsets");
  j.add(large ? concat_offsets<int64_t>(a, b) : concat_offsets<int32_t>(a, b));
  j.add(std::move(data));
  return {};
}

// Keeps every data buffer of both arrays; b's buffer indices shift past a's.
Result<void> join_views(Joined& j, const ArrayData& a, const ArrayData& b) {
  std::vector<uint8_t> views(size_t(j.out->length) * 16);
  if (a.length) std::memcpy(views.data(), a.buffers[1].data + a.offset * 16, size_t(a.length) * 16);
  // Slots 0 and 1 hold validity and views, so data buffers start at 2. If a has 5 buffers, 3 of
  // them are data, and index 1 in a view of b becomes 4.
  int32_t shift = int32_t(a.buffers.size() - 2);
  for (int64_t i = 0; i < b.length; ++i) {
    uint8_t* v = views.data() + size_t(a.length + i) * 16;
    std::memcpy(v, b.buffers[1].data + (b.offset + i) * 16, 16);
    // Values of up to 12 bytes sit inside the view itself. Bytes 8 to 11 are then text rather than
    // a buffer index, and shifting them would corrupt the value.
    if (load<int32_t>(v) > 12) {
      int32_t idx = load<int32_t>(v + 8) + shift;
      std::memcpy(v + 8, &idx, 4);
    }
  }
  j.add(std::move(views));
  for (size_t i = 2; i < a.buffers.size(); ++i) j.out->buffers.push_back(a.buffers[i]);
  for (size_t i = 2; i < b.buffers.size(); ++i) j.out->buffers.push_back(b.buffers[i]);
  return {};
}

// The value buffers after the validity bitmap, by type family.
Result<void> join_values(Joined& j, const ArrayData& a, const ArrayData& b) {
  // One type serves both sides, since the dictionary and its delta are read with the same
  // value_type.
  const DataType& t = *a.type;
  switch (t.id) {
    case TypeId::Boolean: j.add(concat_bitmaps(a, b, 1)); return {};
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return join_binary(j, a, b);
    case TypeId::Utf8View:
    case TypeId::BinaryView: return join_views(j, a, b);
    default:
      // FixedSizeBinary is named apart because its width may be 0, which the first test would turn
      // away.
      if (fixed_width_bytes(t) > 0 || t.id == TypeId::FixedSizeBinary) return join_fixed_width(j, a, b);
      return invalid("dictionary deltas of type " + std::string(type_name(t.id)) + " are not supported");
  }
}

// The values of a dictionary followed by those of its delta, in memory of their own.
Result<std::shared_ptr<const ArrayData>> concat(const ArrayData& a, const ArrayData& b) {
  // Builds a new array and leaves both inputs as they were, so whoever still holds the old
  // dictionary values sees no change.
  Joined j;
  j.out->type = a.type;
  int64_t total;
  if (!add_ok(a.length, b.length, &total)) return invalid("dictionary delta overflows");
  j.out->length = total;
  // A negative count means unknown, and one unknown side makes the sum unknown: 3 and -1 give -1.
  // The test for nulls below takes unknown as "may have nulls" and builds a bitmap.
  j.out->null_count = (a.null_count < 0 || b.null_count < 0) ? -1 : a.null_count + b.null_count;
  j.own->parts = {a.owner, b.owner};
  j.own->buffers.reserve(4);
  if (a.type->id != TypeId::Null) {
    bool nulls = a.null_count != 0 || b.null_count != 0;
    if (nulls)
      j.add(concat_bitmaps(a, b, 0));
    else
      j.out->buffers.push_back(Buffer{});
    TRY(join_values(j, a, b));
  }
  j.out->owner = j.own;
  return std::shared_ptr<const ArrayData>(std::move(j.out));
}

}  // namespace

Result<void> read_dictionary_batch(const fb::DictionaryBatch* d, std::span<const uint8_t> body,
                                   const std::shared_ptr<const void>& owner, Dictionaries& dicts) {
  if (!d) return invalid("dictionary message without its batch");
  auto it = dicts.find(d->id());
  if (it == dicts.end()) return invalid("unknown dictionary id " + std::to_string(d->id()));
  // Has to pass before the length and the arrays of the batch are read.
  TRY(check_record_batch_header(d->data()));
  Body b{d->data(), body.data(), body.size(), owner, dicts};
  auto values = TRY(read_array(b, it->second.value_type, 0));
  if (values->length != d->data()->length()) return invalid("dictionary length does not match its batch");
  if (!d->isDelta()) {
    it->second.values = std::move(values);
    return {};
  }
  if (!it->second.values) return invalid("dictionary delta before the dictionary");
  // The entry is assigned after concat has succeeded, so a delta that fails leaves the earlier
  // values in place.
  it->second.values = TRY(concat(*it->second.values, *values));
  return {};
}

}  // namespace kdb::arrow::ipc
