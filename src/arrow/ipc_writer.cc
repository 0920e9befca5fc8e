/*
 * Serializes one record batch as a complete Arrow IPC stream in memory: schema, one batch for each
 * dictionary, the record batch, then an end marker. Bodies are planned before anything is copied:
 * a walk over the arrays lists field nodes and buffer pieces, which mostly point into the source
 * arrays, and the flatbuffer metadata is derived from that list. Once the sizes of all messages
 * are known, the output is allocated once and the pieces are copied into it. The source arrays
 * must therefore stay alive and unchanged until the copy is done.
 */
#include "arrow/ipc_writer.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "arrow/Message_generated.h"
#include "arrow/Schema_generated.h"

namespace kdb::arrow {
namespace fb = org::apache::arrow::flatbuf;

// Frees the current block before taking over the other one; without the self check, a self-move
// would free the block it is about to keep. The source is left empty, so the block has one owner.
ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_, size_ = o.size_, capacity_ = o.capacity_;
    o.data_ = nullptr, o.size_ = o.capacity_ = 0;
  }
  return *this;
}

// The one place here that grows the block; the append methods write without a bounds check and
// rely on it. Capacity doubles, or goes straight to the need if that is more: with capacity 100
// and size 90, 20 more bytes give 200, while 500 more give 590. Returns false, with the contents
// intact, when the size overflows or memory runs out.
bool ByteBuffer::reserve_more(size_t n) {
  if (n > SIZE_MAX - size_) return false;
  size_t need = size_ + n;
  if (need <= capacity_) return true;
  size_t cap = capacity_ < SIZE_MAX / 2 ? capacity_ * 2 : SIZE_MAX;
  if (cap < need) cap = need;
  // realloc leaves the old block valid when it fails, so data_ is replaced only after the check.
  void* p = std::realloc(data_, cap);
  if (!p) return false;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = cap;
  return true;
}

// Room for `n` bytes must have been reserved. `p` may be null when `n` is 0, which is how empty
// pieces arrive, and memcpy is then not called.
void ByteBuffer::append(const void* p, size_t n) {
  if (n) std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void ByteBuffer::append_zeros(size_t n) {
  if (n) std::memset(data_ + size_, 0, n);
  size_ += n;
}

// Hands the block to the caller, who must release it with std::free because it came from realloc.
// The buffer is empty afterwards and can be used again.
uint8_t* ByteBuffer::release(size_t& size, size_t& capacity) {
  uint8_t* p = data_;
  size = size_, capacity = capacity_;
  data_ = nullptr, size_ = capacity_ = 0;
  return p;
}

namespace {

// Has to be a power of two, since padded() rounds with a bit mask.
constexpr size_t kAlignment = 64;

Error write_error(std::string reason) {
  return Error(Status::GenericFailure, "Arrow IPC writer: " + std::move(reason));
}

// Rounds up to a multiple of 64: 0 stays 0, 1 becomes 64, 64 stays 64 and 65 becomes 128.
size_t padded(size_t n) { return (n + kAlignment - 1) & ~(kAlignment - 1); }

// ---- schema -----------------------------------------------------------------------------------

fb::TimeUnit fb_unit(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return fb::TimeUnit::SECOND;
    case TimeUnit::Millisecond: return fb::TimeUnit::MILLISECOND;
    case TimeUnit::Microsecond: return fb::TimeUnit::MICROSECOND;
    case TimeUnit::Nanosecond: return fb::TimeUnit::NANOSECOND;
  }
  return fb::TimeUnit::SECOND;
}

// Bit width and signedness of an integer type. Width 0 marks a type that is not an integer, which
// write_field uses to refuse bad dictionary index types.
std::pair<int, bool> int_shape(TypeId id) {
  switch (id) {
    case TypeId::Int8: return {8, true};
    case TypeId::Int16: return {16, true};
    case TypeId::Int32: return {32, true};
    case TypeId::Int64: return {64, true};
    case TypeId::UInt8: return {8, false};
    case TypeId::UInt16: return {16, false};
    case TypeId::UInt32: return {32, false};
    case TypeId::UInt64: return {64, false};
    default: return {0, false};
  }
}

using FieldOffset = flatbuffers::Offset<fb::Field>;
using Builder = flatbuffers::FlatBufferBuilder;
using TypeOffset = std::pair<fb::Type, flatbuffers::Offset<void>>;

Result<FieldOffset> write_field(Builder& b, const Field& field, int depth);

// ---- one function per type family --------------------------------------------------------------

TypeOffset write_int_type(Builder& b, const DataType& t) {
  auto [bits, sign] = int_shape(t.id);
  return {fb::Type::Int, fb::CreateInt(b, bits, sign).Union()};
}

TypeOffset write_float_type(Builder& b, const DataType& t) {
  // write_type sends only the three float types here, so the last branch stands for Float64.
  fb::Precision p = t.id == TypeId::Float16   ? fb::Precision::HALF
                    : t.id == TypeId::Float32 ? fb::Precision::SINGLE
                                              : fb::Precision::DOUBLE;
  return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, p).Union()};
}

TypeOffset write_decimal_type(Builder& b, const DataType& t) {
  // The width comes from the type id and not from t.bit_width, so a type built without bit_width
  // set is still written correctly.
  int bits = t.id == TypeId::Decimal32    ? 32
             : t.id == TypeId::Decimal64  ? 64
             : t.id == TypeId::Decimal128 ? 128
                                          : 256;
  return {fb::Type::Decimal, fb::CreateDecimal(b, t.precision, t.scale, bits).Union()};
}

// Date, Time, Timestamp, Duration and Interval.
TypeOffset write_temporal_type(Builder& b, const DataType& t) {
  switch (t.id) {
    case TypeId::Date32: return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::DAY).Union()};
    case TypeId::Date64: return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::MILLISECOND).Union()};
    case TypeId::Time32: return {fb::Type::Time, fb::CreateTime(b, fb_unit(t.unit), 32).Union()};
    case TypeId::Time64: return {fb::Type::Time, fb::CreateTime(b, fb_unit(t.unit), 64).Union()};
    case TypeId::Timestamp: {
      // Offset 0 leaves the field out, so an empty zone is written as no zone. The string has to
      // be created before the Timestamp table is begun, because flatbuffers cannot build one
      // object inside another.
      auto tz = t.timezone.empty() ? 0 : b.CreateString(t.timezone);
      return {fb::Type::Timestamp, fb::CreateTimestamp(b, fb_unit(t.unit), tz).Union()};
    }
    case TypeId::Duration: return {fb::Type::Duration, fb::CreateDuration(b, fb_unit(t.unit)).Union()};
    case TypeId::Interval:
    default: {
      fb::IntervalUnit u = t.interval_unit == IntervalUnit::YearMonth ? fb::IntervalUnit::YEAR_MONTH
                           : t.interval_unit == IntervalUnit::DayTime ? fb::IntervalUnit::DAY_TIME
                                                                      : fb::IntervalUnit::MONTH_DAY_NANO;
      return {fb::Type::Interval, fb::CreateInterval(b, u).Union()};
    }
  }
}

// Utf8, Binary, their Large and View forms, and FixedSizeBinary.
TypeOffset write_binary_type(Builder& b, const DataType& t) {
  switch (t.id) {
    case TypeId::Utf8: return {fb::Type::Utf8, fb::CreateUtf8(b).Union()};
    case TypeId::LargeUtf8: return {fb::Type::LargeUtf8, fb::CreateLargeUtf8(b).Union()};
    case TypeId::Utf8View: return {fb::Type::Utf8View, fb::CreateUtf8View(b).Union()};
    case TypeId::Binary: return {fb::Type::Binary, fb::CreateBinary(b).Union()};
    case TypeId::LargeBinary: return {fb::Type::LargeBinary, fb::CreateLargeBinary(b).Union()};
    case TypeId::BinaryView: return {fb::Type::BinaryView, fb::CreateBinaryView(b).Union()};
    case TypeId::FixedSizeBinary:
    default: return {fb::Type::FixedSizeBinary, fb::CreateFixedSizeBinary(b, t.fixed_size).Union()};
  }
}

// List, LargeList, their View forms, and FixedSizeList.
TypeOffset write_list_type(Builder& b, const DataType& t) {
  switch (t.id) {
    case TypeId::List: return {fb::Type::List, fb::CreateList(b).Union()};
    case TypeId::LargeList: return {fb::Type::LargeList, fb::CreateLargeList(b).Union()};
    case TypeId::ListView: return {fb::Type::ListView, fb::CreateListView(b).Union()};
    case TypeId::LargeListView: return {fb::Type::LargeListView, fb::CreateLargeListView(b).Union()};
    case TypeId::FixedSizeList:
    default: return {fb::Type::FixedSizeList, fb::CreateFixedSizeList(b, t.fixed_size).Union()};
  }
}

TypeOffset write_union_type(Builder& b, const DataType& t) {
  // The vector must be finished before the Union table is begun.
  auto ids = b.CreateVector(t.type_codes);
  fb::UnionMode m = t.union_mode == UnionMode::Sparse ? fb::UnionMode::Sparse : fb::UnionMode::Dense;
  return {fb::Type::Union, fb::CreateUnion(b, m, ids).Union()};
}

Result<TypeOffset> write_type(Builder& b, const DataType& t) {
  switch (t.id) {
    case TypeId::Null: return TypeOffset{fb::Type::Null, fb::CreateNull(b).Union()};
    case TypeId::Boolean: return TypeOffset{fb::Type::Bool, fb::CreateBool(b).Union()};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return write_int_type(b, t);
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64: return write_float_type(b, t);
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256: return write_decimal_type(b, t);
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Interval: return write_temporal_type(b, t);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary: return write_binary_type(b, t);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::FixedSizeList: return write_list_type(b, t);
    case TypeId::Struct: return TypeOffset{fb::Type::Struct_, fb::CreateStruct_(b).Union()};
    case TypeId::Map: return TypeOffset{fb::Type::Map, fb::CreateMap(b, t.keys_sorted).Union()};
    case TypeId::Union: return write_union_type(b, t);
    case TypeId::RunEndEncoded:
      return TypeOffset{fb::Type::RunEndEncoded, fb::CreateRunEndEncoded(b).Union()};
    // write_field passes the value type of an encoded field, so Dictionary gets here only when a
    // dictionary's values are themselves directly dictionary-encoded. That has no form in a single
    // field and ends in the error below.
    case TypeId::Dictionary: break;
  }
  return write_error("cannot write type " + std::string(type_name(t.id)));
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> write_metadata(
    flatbuffers::FlatBufferBuilder& b, const KeyValueMetadata& metadata) {
  // A null offset leaves the vector out of the table, and read_metadata turns a missing vector
  // back into an empty list.
  if (metadata.empty()) return 0;
  std::vector<flatbuffers::Offset<fb::KeyValue>> list;
  list.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    auto k = b.CreateString(key);
    auto v = b.CreateString(value);
    list.push_back(fb::CreateKeyValue(b, k, v));
  }
  return b.CreateVector(list);
}

// Writes bottom-up, as flatbuffers needs: children, strings, metadata and type tables are all
// finished before CreateField begins the table that refers to them.
Result<FieldOffset> write_field(flatbuffers::FlatBufferBuilder& b, const Field& field, int depth) {
  if (depth > 64) return write_error("types nested too deeply");
  if (!field.type) return write_error("field without a type");
  const DataType& declared = *field.type;
  const bool dict = declared.id == TypeId::Dictionary;
  if (dict && !declared.value_type) return write_error("dictionary type without a value type");
  // An encoded field is described by its value type, with the index type and id in a separate
  // encoding table. This is the reverse of dictionary_type in the schema reader, and the children
  // written are those of the value type.
  const DataType& t = dict ? *declared.value_type : declared;
  std::vector<FieldOffset> children;
  children.reserve(t.children.size());
  for (const Field& c : t.children) children.push_back(TRY(write_field(b, c, depth + 1)));
  auto children_vec = b.CreateVector(children);
  auto name_off = b.CreateString(field.name);
  auto metadata = write_metadata(b, field.metadata);
  auto [type_type, type_off] = TRY(write_type(b, t));
  // Stays a null offset for plain fields, and a reader recognizes a plain field by the missing
  // encoding.
  flatbuffers::Offset<fb::DictionaryEncoding> enc;
  if (dict) {
    auto [bits, sign] = int_shape(declared.index_type);
    if (!bits) return write_error("dictionary index type must be an integer");
    auto index = fb::CreateInt(b, bits, sign);
    enc = fb::CreateDictionaryEncoding(b, declared.dictionary_id, index, declared.ordered);
  }
  return fb::CreateField(b, name_off, field.nullable, type_type, type_off, enc, children_vec, metadata);
}

// ---- bodies -----------------------------------------------------------------------------------

// One buffer of a body: bytes viewed in the source arrays, or bytes made here (re-packed bitmaps,
// rebased offsets), kept in `owned`.
struct Piece {
  // May be null when size is 0; the piece still takes its place in the buffer list.
  const uint8_t* data;
  size_t size;
};

// The layout of one message body, gathered by the plan functions. Nodes and pieces stand in the
// order a reader takes them: an array's node and buffers, then its children. Nothing in them names
// their array, so a piece left out or added out of turn shifts the meaning of those after it.
struct BodyPlan {
  std::vector<fb::FieldNode> nodes;
  std::vector<Piece> pieces;
  std::vector<int64_t> variadic;
  // Pieces point into these vectors. Growth of the outer vector moves them but keeps their heap
  // blocks, so the pointers hold.
  std::vector<std::vector<uint8_t>> owned;
  size_t body_size = 0;

  void add(const uint8_t* data, size_t size) {
    pieces.push_back({data, size});
    // Counts the padded size because the next piece starts on a 64-byte boundary; the piece itself
    // keeps its true size.
    body_size += padded(size);
  }
  void add_owned(std::vector<uint8_t> v) {
    owned.push_back(std::move(v));
    // The pointer is taken after the move into `owned`, so it belongs to the vector that stays.
    add(owned.back().data(), owned.back().size());
  }
};

// Nulls among the slots from `start`, which is a bit position in the bitmap with the array's
// offset already added.
int64_t count_nulls(const ArrayData& a, int64_t start, int64_t len) {
  if (a.type->id == TypeId::Null) return len;
  if (a.buffers.empty() || !a.buffers[0].data || a.null_count == 0) return 0;
  // The stored count covers the whole array, so it is of use only when the range does too. A
  // negative count is unknown and the bits are counted.
  if (start == a.offset && len == a.length && a.null_count > 0) return a.null_count;
  const uint8_t* bits = a.buffers[0].data;
  int64_t set = 0, i = start, end = start + len;
  // Single bits up to a byte boundary, then 64 at a time, then whole bytes, then the remaining
  // bits. For start 5 and len 80 that is 3 + 64 + 8 + 5 bits. Each step stops at `end`, so no byte
  // outside the range is read.
  for (; i < end && (i & 7); ++i) set += get_bit(bits, i);
  for (; i + 64 <= end; i += 64) set += __builtin_popcountll(load<uint64_t>(bits + i / 8));
  for (; i + 8 <= end; i += 8) set += __builtin_popcount(bits[i / 8]);
  for (; i < end; ++i) set += get_bit(bits, i);
  return len - set;
}

// Bits [start, start + len) of a bitmap, as a view when they start on a byte, else re-packed.
void add_bits(BodyPlan& plan, const uint8_t* bits, int64_t start, int64_t len) {
  size_t bytes = size_t((len + 7) / 8);
  if (len == 0) return plan.add(nullptr, 0);
  if ((start & 7) == 0) return plan.add(bits + start / 8, bytes);
  std::vector<uint8_t> out(bytes, 0);
  // For start 3 and len 10 the shift is 3 and the output has 2 bytes. Byte 0 joins the upper 5
  // bits of source byte 0 with the lower 3 of byte 1. Byte 1 takes the rest of source byte 1 and
  // reads no third byte, as src_bytes is 2.
  const int shift = int(start & 7);
  const uint8_t* src = bits + start / 8;
  // Byte k of the output is the high bits of source byte k and the low bits of byte k + 1; the
  // last source byte is read only when the range reaches into it.
  const size_t src_bytes = size_t((start + len + 7) / 8 - start / 8);
  for (size_t k = 0; k < bytes; ++k) {
    unsigned v = src[k] >> shift;
    if (k + 1 < src_bytes) v |= unsigned(src[k + 1]) << (8 - shift);
    out[k] = uint8_t(v);
  }
  plan.add_owned(std::move(out));
}

void add_validity(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int64_t nulls) {
  // Without nulls the bitmap is left out, but an empty piece keeps its place because readers take
  // buffers by position. A count above 0 also means the bitmap exists, since count_nulls gives 0
  // without one.
  if (nulls == 0) return plan.add(nullptr, 0);
  add_bits(plan, a.buffers[0].data, start, len);
}

// Offsets [start, start + len]; rebased to start at 0 when they do not. Returns the first and last.
template <class O>
std::pair<int64_t, int64_t> add_offsets(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len) {
  // Even an empty array gets one offset, as the layout has len + 1 of them. The returned range is
  // empty, so the caller adds no data or child slots.
  if (len == 0 || a.buffers[1].data == nullptr) {
    std::vector<uint8_t> zero(sizeof(O), 0);
    plan.add_owned(std::move(zero));
    return {0, 0};
  }
  const uint8_t* p = a.buffers[1].data + start * int64_t(sizeof(O));
  // Offsets 5, 8, 12 for two slots are written as 0, 3, 7, and the result {5, 12} tells the caller
  // which bytes or child slots to add. That range must be used as returned, or the rebased offsets
  // would point at the wrong data.
  int64_t first = int64_t(load<O>(p));
  int64_t last = int64_t(load<O>(p + len * int64_t(sizeof(O))));
  size_t bytes = size_t(len + 1) * sizeof(O);
  // Offsets that already start at 0 are viewed in place, which saves the copy.
  if (first == 0) {
    plan.add(p, bytes);
  } else {
    std::vector<uint8_t> out(bytes);
    for (int64_t i = 0; i <= len; ++i) {
      O v = O(int64_t(load<O>(p + i * int64_t(sizeof(O)))) - first);
      std::memcpy(out.data() + i * sizeof(O), &v, sizeof(O));
    }
    plan.add_owned(std::move(out));
  }
  return {first, last};
}

// `start` is a position in the buffers with a.offset already added, not a position relative to the
// array. Callers add a child's own offset before they pass it down. Declared ahead because the
// nested families recurse through it.
Result<void> plan_array(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth);

// ---- one function per type family; each adds the buffers of slots [start, start + len) ----------

Result<void> plan_booleans(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len) {
  if (len == 0)
    plan.add(nullptr, 0);
  else
    add_bits(plan, a.buffers[1].data, start, len);
  return {};
}

// Integers, floats, decimals, temporal types and FixedSizeBinary.
Result<void> plan_fixed_width(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len) {
  const DataType& t = *a.type;
  int w = fixed_width_bytes(t);
  // Width 0 is right for FixedSizeBinary(0), which gets an empty piece. For other types it means
  // there is no fixed-width layout to write.
  if (w <= 0 && t.id != TypeId::FixedSizeBinary)
    return write_error("cannot write type " + std::string(type_name(t.id)));
  plan.add(len && w ? a.buffers[1].data + start * w : nullptr, size_t(len) * size_t(w));
  return {};
}

Result<void> plan_dictionary_keys(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len) {
  // The array's own type is Dictionary, so a temporary type is made just to look up the width of
  // its keys. The dictionary's values are not added here; they travel in a message of their own.
  DataType index;
  index.id = a.type->index_type;
  int w = fixed_width_bytes(index);
  plan.add(len ? a.buffers[1].data + start * w : nullptr, size_t(len) * w);
  return {};
}

// Utf8, Binary and their Large forms: offsets rebased to 0 and the bytes they span.
Result<void> plan_binary(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len) {
  bool large = a.type->id == TypeId::LargeUtf8 || a.type->id == TypeId::LargeBinary;
  auto [first, last] =
      large ? add_offsets<int64_t>(plan, a, start, len) : add_offsets<int32_t>(plan, a, start, len);
  // Starts at the first byte the range uses, to match the rebased offsets: a range of {5, 12} adds
  // 7 bytes from position 5.
  plan.add(last > first ? a.buffers[2].data + first : nullptr, size_t(last - first));
  return {};
}

// Utf8View and BinaryView: the views of the slots and every data buffer.
Result<void> plan_views(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len) {
  // Views name their data buffer by index, so the data buffers follow in full and in the same
  // order, even those that no slot in the range uses. Dropping one would need the views rewritten.
  plan.add(len ? a.buffers[1].data + start * 16 : nullptr, size_t(len) * 16);
  for (size_t i = 2; i < a.buffers.size(); ++i) plan.add(a.buffers[i].data, a.buffers[i].size);
  // The number of data buffers varies from array to array, so it is recorded for the reader. There
  // is one entry per view array, in the order the arrays are visited.
  plan.variadic.push_back(int64_t(a.buffers.size() - 2));
  return {};
}

// List, LargeList and Map: offsets rebased to 0 and the child slots they span.
Result<void> plan_list(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth) {
  // Map has 32-bit offsets and shares the List branch.
  auto [first, last] = a.type->id == TypeId::LargeList ? add_offsets<int64_t>(plan, a, start, len)
                                                       : add_offsets<int32_t>(plan, a, start, len);
  // Offsets count from the child's own start, so c.offset is added to reach the position
  // plan_array expects.
  const ArrayData& c = *a.children[0];
  return plan_array(plan, c, c.offset + first, last - first, depth + 1);
}

// ListView and LargeListView: offsets and sizes as they are, and the whole child.
Result<void> plan_list_view(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth) {
  // Offsets here may point anywhere in the child and in any order, so there is no simple range to
  // cut out. The whole child is sent and the offsets stay valid without rebasing.
  int w = a.type->id == TypeId::ListView ? 4 : 8;
  plan.add(len ? a.buffers[1].data + start * w : nullptr, size_t(len) * w);
  plan.add(len ? a.buffers[2].data + start * w : nullptr, size_t(len) * w);
  const ArrayData& c = *a.children[0];
  return plan_array(plan, c, c.offset, c.length, depth + 1);
}

Result<void> plan_fixed_size_list(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth) {
  const ArrayData& c = *a.children[0];
  // With size 3, start 2 and len 4, the child gives 12 slots from 6 on, plus its own offset.
  const int64_t n = a.type->fixed_size;
  return plan_array(plan, c, c.offset + start * n, len * n, depth + 1);
}

Result<void> plan_struct(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth) {
  // A struct's slots line up with those of its children, so the parent's start, offset included,
  // is added to each child's own offset.
  for (auto& c : a.children) TRY(plan_array(plan, *c, c->offset + start, len, depth + 1));
  return {};
}

Result<void> plan_union(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth) {
  plan.add(len ? a.buffers[1].data + start : nullptr, size_t(len));
  if (a.type->union_mode == UnionMode::Dense) {
    plan.add(len ? a.buffers[2].data + start * 4 : nullptr, size_t(len) * 4);
    // Dense offsets are positions in the whole child. They go out unchanged, so each child has to
    // go out whole.
    for (auto& c : a.children) TRY(plan_array(plan, *c, c->offset, c->length, depth + 1));
    return {};
  }
  // A child may be shorter than the union (it then holds only the slots that select it).
  for (auto& c : a.children) {
    // With start 4 and len 10, a child of length 9 gives 5 slots. A child of length 3 gives none,
    // and its start is held at 3 so that it does not pass the child's end.
    int64_t clen = std::max<int64_t>(0, std::min(len, c->length - start));
    TRY(plan_array(plan, *c, c->offset + std::min(start, c->length), clen, depth + 1));
  }
  return {};
}

Result<void> plan_run_end_encoded(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth) {
  // Run ends are logical positions; a slice would need them rewritten.
  if (start != 0 || len != a.length) return write_error("sliced run-end encoded arrays are not supported");
  // The array has no buffers of its own, and its children, the run ends and the values, count runs
  // rather than rows, so each is sent at its own length.
  for (auto& c : a.children) TRY(plan_array(plan, *c, c->offset, c->length, depth + 1));
  return {};
}

// The buffers after the validity bitmap, and the children, by type family.
Result<void> plan_values(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth) {
  // Types not named here go to plan_fixed_width, which refuses those that have no fixed width.
  switch (a.type->id) {
    case TypeId::Boolean: return plan_booleans(plan, a, start, len);
    case TypeId::Dictionary: return plan_dictionary_keys(plan, a, start, len);
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return plan_binary(plan, a, start, len);
    case TypeId::Utf8View:
    case TypeId::BinaryView: return plan_views(plan, a, start, len);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: return plan_list(plan, a, start, len, depth);
    case TypeId::ListView:
    case TypeId::LargeListView: return plan_list_view(plan, a, start, len, depth);
    case TypeId::FixedSizeList: return plan_fixed_size_list(plan, a, start, len, depth);
    case TypeId::Struct: return plan_struct(plan, a, start, len, depth);
    case TypeId::Union: return plan_union(plan, a, start, len, depth);
    case TypeId::RunEndEncoded: return plan_run_end_encoded(plan, a, start, len, depth);
    default: return plan_fixed_width(plan, a, start, len);
  }
}

Result<void> plan_array(BodyPlan& plan, const ArrayData& a, int64_t start, int64_t len, int depth) {
  if (depth > 64) return write_error("arrays nested too deeply");
  const DataType& t = *a.type;
  // Unions and run-end encoded arrays have no validity buffer in this metadata version. Their null
  // count is written as 0 and no piece is added, not even an empty one.
  const bool no_validity = t.id == TypeId::Union || t.id == TypeId::RunEndEncoded;
  const int64_t nulls = no_validity ? 0 : count_nulls(a, start, len);
  // The node goes in before the buffers and children, which gives the parent-first order readers
  // count on. A Null array ends here, with a node but no buffers.
  plan.nodes.emplace_back(len, nulls);
  if (t.id == TypeId::Null) return {};
  if (!no_validity) add_validity(plan, a, start, len, nulls);
  return plan_values(plan, a, start, len, depth);
}

// A finished message: its flatbuffer metadata and the body to copy after it.
struct Message {
  flatbuffers::DetachedBuffer metadata;
  BodyPlan body;
  // The 8 bytes of marker and length are padded together with the metadata: 200 bytes of metadata
  // take padded(208) = 256. It must match what append_message writes, because the output is
  // reserved once from these sums.
  size_t framed_size() const { return padded(8 + metadata.size()) + body.body_size; }
};

flatbuffers::DetachedBuffer finish_message(flatbuffers::FlatBufferBuilder& b, fb::MessageHeader type,
                                           flatbuffers::Offset<void> header, int64_t body_length) {
  // `body_length` has to include the padding, since a reader skips that many bytes to reach the
  // next message.
  auto msg = fb::CreateMessage(b, fb::MetadataVersion::V5, type, header, body_length);
  b.Finish(msg);
  return b.Release();
}

flatbuffers::Offset<fb::RecordBatch> write_record_batch(flatbuffers::FlatBufferBuilder& b, int64_t length,
                                                        const BodyPlan& plan) {
  std::vector<fb::Buffer> buffers;
  buffers.reserve(plan.pieces.size());
  int64_t at = 0;
  // Offsets advance by padded sizes while the true sizes are recorded: pieces of 10, 0 and 70
  // bytes get offsets 0, 64 and 64, and the next one starts at 192. BodyPlan::add and
  // append_message pad in the same way, and the three must agree.
  for (const Piece& p : plan.pieces) {
    buffers.emplace_back(at, int64_t(p.size));
    at += int64_t(padded(p.size));
  }
  auto nodes = b.CreateVectorOfStructs(plan.nodes);
  auto bufs = b.CreateVectorOfStructs(buffers);
  flatbuffers::Offset<flatbuffers::Vector<int64_t>> variadic;
  // Left out when the batch holds no view arrays.
  if (!plan.variadic.empty()) variadic = b.CreateVector(plan.variadic);
  return fb::CreateRecordBatch(b, length, nodes, bufs, 0, variadic);
}

Result<Message> batch_message(const std::vector<const ArrayData*>& columns, int64_t length,
                              std::optional<int64_t> dictionary_id) {
  Message m;
  // The body is planned before the metadata is built, because the metadata records its nodes,
  // buffer offsets and total size.
  for (const ArrayData* c : columns) {
    if (c->length != length) return write_error("column length differs from the batch");
    TRY(plan_array(m.body, *c, c->offset, c->length, 0));
  }
  flatbuffers::FlatBufferBuilder b(1024);
  auto rb = write_record_batch(b, length, m.body);
  if (dictionary_id) {
    // Always a full dictionary and never a delta, hence the false.
    auto d = fb::CreateDictionaryBatch(b, *dictionary_id, rb, false);
    m.metadata = finish_message(b, fb::MessageHeader::DictionaryBatch, d.Union(), int64_t(m.body.body_size));
  } else {
    m.metadata = finish_message(b, fb::MessageHeader::RecordBatch, rb.Union(), int64_t(m.body.body_size));
  }
  return m;
}

Result<Message> schema_message(const Schema& schema) {
  flatbuffers::FlatBufferBuilder b(1024);
  std::vector<FieldOffset> fields;
  fields.reserve(schema.fields.size());
  for (const Field& f : schema.fields) fields.push_back(TRY(write_field(b, f, 0)));
  auto fv = b.CreateVector(fields);
  auto metadata = write_metadata(b, schema.metadata);
  auto s = fb::CreateSchema(b, fb::Endianness::Little, fv, metadata);
  Message m;
  // A schema has no body, so its length is 0 and the plan stays empty.
  m.metadata = finish_message(b, fb::MessageHeader::Schema, s.Union(), 0);
  return m;
}

// The dictionaries a column needs, inner ones (inside dictionary values) before the outer ones.
Result<void> collect_dictionaries(const ArrayData& a, std::vector<std::pair<int64_t, const ArrayData*>>& out,
                                  std::set<int64_t>& seen, int depth) {
  if (depth > 64) return write_error("arrays nested too deeply");
  for (auto& c : a.children) TRY(collect_dictionaries(*c, out, seen, depth + 1));
  if (a.type->id == TypeId::Dictionary) {
    if (!a.dictionary) return write_error("dictionary column without its dictionary");
    // Values that hold dictionary-encoded children need those dictionaries read first, so the
    // recursion runs before this dictionary is listed.
    TRY(collect_dictionaries(*a.dictionary, out, seen, depth + 1));
    // An id is listed once for the whole batch, with the first dictionary met under it; `seen` is
    // shared by all columns for that reason.
    if (seen.insert(a.type->dictionary_id).second)
      out.emplace_back(a.type->dictionary_id, a.dictionary.get());
  }
  return {};
}

void append_message(ByteBuffer& out, const Message& m) {
  const uint32_t marker = 0xFFFFFFFFu;
  // The length written leaves out the 8 bytes of marker and length but counts the padding. With
  // 200 bytes of metadata it is 256 - 8 = 248, so 48 zeros follow and the body starts on a 64-byte
  // boundary.
  const size_t meta = padded(8 + m.metadata.size()) - 8;
  const int32_t len = int32_t(meta);
  out.append(&marker, 4);
  out.append(&len, 4);
  out.append(m.metadata.data(), m.metadata.size());
  out.append_zeros(meta - m.metadata.size());
  for (const Piece& p : m.body.pieces) {
    out.append(p.data, p.size);
    out.append_zeros(padded(p.size) - p.size);
  }
}

}  // namespace

// Builds all messages first and copies them last, so an unsupported type or a bad column is
// reported before the output is allocated. The result is a full copy and doesn't depend on the
// batch afterwards.
Result<ByteBuffer> serialize_batch_to_ipc(const RecordBatch& batch) {
  if (!batch.schema) return write_error("batch without a schema");
  const Schema& schema = *batch.schema;
  if (schema.fields.size() != batch.columns.size()) return write_error("schema and columns differ in number");

  std::vector<Message> messages;
  messages.push_back(TRY(schema_message(schema)));

  std::vector<std::pair<int64_t, const ArrayData*>> dicts;
  std::set<int64_t> seen;
  // Dictionaries of all columns are gathered before any is written, which puts them between the
  // schema and the record batch, where a decoder needs them.
  for (auto& c : batch.columns) {
    if (!c) return write_error("missing column");
    TRY(collect_dictionaries(*c, dicts, seen, 0));
  }
  // A dictionary goes out as a batch with a single column, and its row count is the number of
  // values.
  for (auto& [id, values] : dicts) messages.push_back(TRY(batch_message({values}, values->length, id)));

  std::vector<const ArrayData*> cols;
  for (auto& c : batch.columns) cols.push_back(c.get());
  messages.push_back(TRY(batch_message(cols, batch.num_rows, std::nullopt)));

  // Starts at 8 for the end marker appended after the last message.
  uint64_t total = 8;
  for (const Message& m : messages) total += m.framed_size();
  // The sum is 64-bit, so the test matters where size_t is 32 bits. After the one reservation that
  // follows, the appends need no checks of their own.
  if (total > std::numeric_limits<size_t>::max()) return write_error("stream too large");
  ByteBuffer out;
  if (!out.reserve_more(size_t(total))) return write_error("out of memory");
  for (const Message& m : messages) append_message(out, m);
  // A marker followed by length 0 is where read_ipc_stream stops.
  const uint32_t eos[2] = {0xFFFFFFFFu, 0};
  out.append(eos, 8);
  return out;
}

}  // namespace kdb::arrow
