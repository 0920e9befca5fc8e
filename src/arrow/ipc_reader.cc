#include "arrow/ipc_reader.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <limits>
#include <string>

#include "arrow/Message_generated.h"
#include "arrow/Schema_generated.h"

namespace kdb::arrow {
namespace fb = org::apache::arrow::flatbuf;

namespace {

constexpr int kMaxDepth = 64;

Error invalid(std::string reason) { return Error(Status::InvalidArg, std::move(reason)); }

// Overflow-checked arithmetic on the 64-bit counts of the format; sizes are compared as uint64_t so
// the checks hold where size_t is 32 bits.
bool mul_ok(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool add_ok(int64_t a, int64_t b, int64_t* out) { return !__builtin_add_overflow(a, b, out); }

uint64_t bitmap_bytes(int64_t length) { return (uint64_t(length) + 7) / 8; }

// ---- schema -----------------------------------------------------------------------------------

Result<TimeUnit> time_unit(fb::TimeUnit u) {
  switch (u) {
    case fb::TimeUnit::SECOND:
      return TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND:
      return TimeUnit::Millisecond;
    case fb::TimeUnit::MICROSECOND:
      return TimeUnit::Microsecond;
    case fb::TimeUnit::NANOSECOND:
      return TimeUnit::Nanosecond;
  }
  return invalid("unknown time unit");
}

Result<TypeId> int_type(const fb::Int* t) {
  if (!t) return invalid("integer type without parameters");
  bool s = t->is_signed();
  switch (t->bitWidth()) {
    case 8:
      return s ? TypeId::Int8 : TypeId::UInt8;
    case 16:
      return s ? TypeId::Int16 : TypeId::UInt16;
    case 32:
      return s ? TypeId::Int32 : TypeId::UInt32;
    case 64:
      return s ? TypeId::Int64 : TypeId::UInt64;
  }
  return invalid("integer bit width " + std::to_string(t->bitWidth()));
}

using DictTypes = std::map<int64_t, std::shared_ptr<const DataType>>;

Result<Field> read_field(const fb::Field* f, int depth, DictTypes& dicts);

Result<std::vector<Field>> read_children(const fb::Field* f, int depth, DictTypes& dicts) {
  std::vector<Field> out;
  if (!f->children()) return out;
  out.reserve(f->children()->size());
  for (const fb::Field* c : *f->children()) {
    if (!c) return invalid("null child field");
    out.push_back(TRY(read_field(c, depth + 1, dicts)));
  }
  return out;
}

Result<std::shared_ptr<DataType>> read_type(const fb::Field* f, int depth, DictTypes& dicts) {
  auto t = std::make_shared<DataType>();
  t->children = TRY(read_children(f, depth, dicts));
  auto need_children = [&](size_t n) -> Result<void> {
    if (t->children.size() != n)
      return invalid(std::string(type_name(t->id)) + " needs " + std::to_string(n) + " child field(s)");
    return {};
  };
  switch (f->type_type()) {
    case fb::Type::Null:
      t->id = TypeId::Null;
      break;
    case fb::Type::Bool:
      t->id = TypeId::Boolean;
      break;
    case fb::Type::Int:
      t->id = TRY(int_type(f->type_as_Int()));
      t->bit_width = f->type_as_Int()->bitWidth();
      break;
    case fb::Type::FloatingPoint: {
      auto* p = f->type_as_FloatingPoint();
      if (!p) return invalid("floating point type without parameters");
      switch (p->precision()) {
        case fb::Precision::HALF:
          t->id = TypeId::Float16;
          break;
        case fb::Precision::SINGLE:
          t->id = TypeId::Float32;
          break;
        case fb::Precision::DOUBLE:
          t->id = TypeId::Float64;
          break;
        default:
          return invalid("unknown floating point precision");
      }
      break;
    }
    case fb::Type::Decimal: {
      auto* p = f->type_as_Decimal();
      if (!p) return invalid("decimal type without parameters");
      switch (p->bitWidth()) {
        case 32:
          t->id = TypeId::Decimal32;
          break;
        case 64:
          t->id = TypeId::Decimal64;
          break;
        case 128:
          t->id = TypeId::Decimal128;
          break;
        case 256:
          t->id = TypeId::Decimal256;
          break;
        default:
          return invalid("decimal bit width " + std::to_string(p->bitWidth()));
      }
      t->precision = p->precision();
      t->scale = p->scale();
      t->bit_width = p->bitWidth();
      break;
    }
    case fb::Type::Date: {
      auto* p = f->type_as_Date();
      fb::DateUnit u = p ? p->unit() : fb::DateUnit::MILLISECOND;
      if (u == fb::DateUnit::DAY)
        t->id = TypeId::Date32;
      else if (u == fb::DateUnit::MILLISECOND)
        t->id = TypeId::Date64;
      else
        return invalid("unknown date unit");
      break;
    }
    case fb::Type::Time: {
      auto* p = f->type_as_Time();
      t->unit = TRY(time_unit(p ? p->unit() : fb::TimeUnit::MILLISECOND));
      int32_t bits = p ? p->bitWidth() : 32;
      if (bits == 32)
        t->id = TypeId::Time32;
      else if (bits == 64)
        t->id = TypeId::Time64;
      else
        return invalid("time bit width " + std::to_string(bits));
      break;
    }
    case fb::Type::Timestamp: {
      auto* p = f->type_as_Timestamp();
      if (!p) return invalid("timestamp type without parameters");
      t->id = TypeId::Timestamp;
      t->unit = TRY(time_unit(p->unit()));
      if (p->timezone()) t->timezone = p->timezone()->str();
      break;
    }
    case fb::Type::Duration: {
      auto* p = f->type_as_Duration();
      t->id = TypeId::Duration;
      t->unit = TRY(time_unit(p ? p->unit() : fb::TimeUnit::MILLISECOND));
      break;
    }
    case fb::Type::Interval: {
      auto* p = f->type_as_Interval();
      if (!p) return invalid("interval type without parameters");
      t->id = TypeId::Interval;
      switch (p->unit()) {
        case fb::IntervalUnit::YEAR_MONTH:
          t->interval_unit = IntervalUnit::YearMonth;
          break;
        case fb::IntervalUnit::DAY_TIME:
          t->interval_unit = IntervalUnit::DayTime;
          break;
        case fb::IntervalUnit::MONTH_DAY_NANO:
          t->interval_unit = IntervalUnit::MonthDayNano;
          break;
        default:
          return invalid("unknown interval unit");
      }
      break;
    }
    case fb::Type::Utf8:
      t->id = TypeId::Utf8;
      break;
    case fb::Type::LargeUtf8:
      t->id = TypeId::LargeUtf8;
      break;
    case fb::Type::Utf8View:
      t->id = TypeId::Utf8View;
      break;
    case fb::Type::Binary:
      t->id = TypeId::Binary;
      break;
    case fb::Type::LargeBinary:
      t->id = TypeId::LargeBinary;
      break;
    case fb::Type::BinaryView:
      t->id = TypeId::BinaryView;
      break;
    case fb::Type::FixedSizeBinary: {
      auto* p = f->type_as_FixedSizeBinary();
      if (!p || p->byteWidth() < 0) return invalid("fixed-size binary needs a byte width of 0 or more");
      t->id = TypeId::FixedSizeBinary;
      t->fixed_size = p->byteWidth();
      break;
    }
    case fb::Type::List:
      t->id = TypeId::List;
      TRY(need_children(1));
      break;
    case fb::Type::LargeList:
      t->id = TypeId::LargeList;
      TRY(need_children(1));
      break;
    case fb::Type::ListView:
      t->id = TypeId::ListView;
      TRY(need_children(1));
      break;
    case fb::Type::LargeListView:
      t->id = TypeId::LargeListView;
      TRY(need_children(1));
      break;
    case fb::Type::FixedSizeList: {
      auto* p = f->type_as_FixedSizeList();
      if (!p || p->listSize() < 0) return invalid("fixed-size list needs a size of 0 or more");
      t->id = TypeId::FixedSizeList;
      t->fixed_size = p->listSize();
      TRY(need_children(1));
      break;
    }
    case fb::Type::Struct_:
      t->id = TypeId::Struct;
      break;
    case fb::Type::Map: {
      t->id = TypeId::Map;
      t->keys_sorted = f->type_as_Map() && f->type_as_Map()->keysSorted();
      TRY(need_children(1));
      const DataType& e = *t->children[0].type;
      if (e.id != TypeId::Struct || e.children.size() != 2)
        return invalid("map entries must be a struct of key and value");
      break;
    }
    case fb::Type::Union: {
      auto* p = f->type_as_Union();
      if (!p) return invalid("union type without parameters");
      t->id = TypeId::Union;
      if (p->mode() == fb::UnionMode::Sparse)
        t->union_mode = UnionMode::Sparse;
      else if (p->mode() == fb::UnionMode::Dense)
        t->union_mode = UnionMode::Dense;
      else
        return invalid("unknown union mode");
      if (p->typeIds()) {
        if (p->typeIds()->size() != t->children.size())
          return invalid("union type ids do not match its children");
        for (int32_t code : *p->typeIds()) {
          if (code < 0 || code > 127) return invalid("union type id out of range");
          t->type_codes.push_back(code);
        }
      } else {
        if (t->children.size() > 128) return invalid("union has too many children");
        for (size_t i = 0; i < t->children.size(); ++i) t->type_codes.push_back(int32_t(i));
      }
      break;
    }
    case fb::Type::RunEndEncoded: {
      t->id = TypeId::RunEndEncoded;
      TRY(need_children(2));
      TypeId r = t->children[0].type->id;
      if (r != TypeId::Int16 && r != TypeId::Int32 && r != TypeId::Int64)
        return invalid("run ends must be Int16, Int32 or Int64");
      break;
    }
    default:
      return invalid("unsupported type (type union value " + std::to_string(int(f->type_type())) + ")");
  }
  if (t->id != TypeId::Struct && t->id != TypeId::Union && t->id != TypeId::Map && t->id != TypeId::List &&
      t->id != TypeId::LargeList && t->id != TypeId::ListView && t->id != TypeId::LargeListView &&
      t->id != TypeId::FixedSizeList && t->id != TypeId::RunEndEncoded && !t->children.empty())
    return invalid(std::string(type_name(t->id)) + " cannot have child fields");
  return t;
}

KeyValueMetadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* list) {
  KeyValueMetadata out;
  if (!list) return out;
  out.reserve(list->size());
  for (const fb::KeyValue* kv : *list) {
    if (!kv) continue;
    out.emplace_back(kv->key() ? kv->key()->str() : std::string(),
                     kv->value() ? kv->value()->str() : std::string());
  }
  return out;
}

Result<Field> read_field(const fb::Field* f, int depth, DictTypes& dicts) {
  if (depth > kMaxDepth) return invalid("types nested too deeply");
  Field out;
  if (f->name()) out.name = f->name()->str();
  out.nullable = f->nullable();
  out.metadata = read_metadata(f->custom_metadata());
  std::shared_ptr<DataType> t = TRY(read_type(f, depth, dicts));
  if (const fb::DictionaryEncoding* d = f->dictionary()) {
    auto dt = std::make_shared<DataType>();
    dt->id = TypeId::Dictionary;
    dt->dictionary_id = d->id();
    dt->ordered = d->isOrdered();
    dt->index_type = d->indexType() ? TRY(int_type(d->indexType())) : TypeId::Int32;
    dt->value_type = t;
    if (!dicts.emplace(d->id(), t).second)
      return invalid("dictionary id " + std::to_string(d->id()) + " used twice");
    out.type = dt;
  } else {
    out.type = t;
  }
  return out;
}

// ---- record batch bodies ------------------------------------------------------------------------

struct Body {
  const fb::RecordBatch* rb;
  const uint8_t* data;
  uint64_t size;
  const std::shared_ptr<const void>& owner;
  const std::map<int64_t, StreamDecoder::Dictionary>& dicts;
  uint32_t node_i = 0, buf_i = 0, var_i = 0;

  // The verifier checks a vector's length word but not that its 8-byte structs are 8-byte aligned,
  // so struct elements are copied out rather than read in place.
  Result<fb::FieldNode> node() {
    if (!rb->nodes() || node_i >= rb->nodes()->size()) return invalid("record batch has too few field nodes");
    fb::FieldNode node_copy;
    std::memcpy(&node_copy, rb->nodes()->Data() + size_t(node_i++) * sizeof(fb::FieldNode), sizeof node_copy);
    const fb::FieldNode* n = &node_copy;
    // Lengths stay within 32 bits, as 32-bit offsets and every writer we meet keep them; this also
    // bounds what a consumer allocates per row of arrays that no buffer backs (Null, width 0).
    if (n->length() < 0 || n->length() > std::numeric_limits<int32_t>::max() || n->null_count() < 0 ||
        n->null_count() > n->length())
      return invalid("field node with a bad length or null count");
    return node_copy;
  }

  Result<Buffer> buffer() {
    if (!rb->buffers() || buf_i >= rb->buffers()->size()) return invalid("record batch has too few buffers");
    fb::Buffer buffer_copy;
    std::memcpy(&buffer_copy, rb->buffers()->Data() + size_t(buf_i++) * sizeof(fb::Buffer),
                sizeof buffer_copy);
    const fb::Buffer* b = &buffer_copy;
    int64_t end;
    if (b->offset() < 0 || b->length() < 0 || !add_ok(b->offset(), b->length(), &end) || uint64_t(end) > size)
      return invalid("buffer lies outside the message body");
    if (b->length() == 0) return Buffer{};
    return Buffer{data + b->offset(), size_t(b->length())};
  }
};

// Validity bitmap: needed only when there are nulls; dropped otherwise so readers can test it.
Result<Buffer> validity(Body& body, int64_t length, int64_t null_count) {
  Buffer b = TRY(body.buffer());
  if (null_count == 0) return Buffer{};
  if (b.size < bitmap_bytes(length)) return invalid("validity bitmap too short");
  return b;
}

Result<void> need_bytes(const Buffer& b, int64_t count, int64_t width, const char* what) {
  int64_t bytes;
  if (!mul_ok(count, width, &bytes) || b.size < uint64_t(bytes))
    return invalid(std::string(what) + " buffer too short");
  return {};
}

// Offsets of `length` slots: length + 1 values, first at least 0, never decreasing, last within
// `limit`. An empty array may come without an offsets buffer.
template <class O>
Result<void> check_offsets(const Buffer& b, int64_t length, uint64_t limit) {
  if (length == 0) return {};
  TRY(need_bytes(b, length + 1, sizeof(O), "offsets"));
  int64_t prev = int64_t(load<O>(b.data));
  if (prev < 0) return invalid("negative offset");
  for (int64_t i = 1; i <= length; ++i) {
    int64_t cur = int64_t(load<O>(b.data + i * int64_t(sizeof(O))));
    if (cur < prev) return invalid("offsets decrease");
    prev = cur;
  }
  if (uint64_t(prev) > limit) return invalid("offset past the end of its data");
  return {};
}

template <class O>
Result<void> check_list_views(const ArrayData& a, int64_t child_length) {
  TRY(need_bytes(a.buffers[1], a.length, sizeof(O), "list view offsets"));
  TRY(need_bytes(a.buffers[2], a.length, sizeof(O), "list view sizes"));
  for (int64_t i = 0; i < a.length; ++i) {
    if (!a.is_valid(i)) continue;
    int64_t off = int64_t(load<O>(a.buffers[1].data + i * int64_t(sizeof(O))));
    int64_t len = int64_t(load<O>(a.buffers[2].data + i * int64_t(sizeof(O))));
    int64_t end;
    if (off < 0 || len < 0 || !add_ok(off, len, &end) || end > child_length)
      return invalid("list view outside its child");
  }
  return {};
}

Result<void> check_views(const ArrayData& a) {
  TRY(need_bytes(a.buffers[1], a.length, 16, "view"));
  const size_t data_buffers = a.buffers.size() - 2;
  for (int64_t i = 0; i < a.length; ++i) {
    if (!a.is_valid(i)) continue;
    const uint8_t* v = a.buffers[1].data + i * 16;
    int32_t len = load<int32_t>(v);
    if (len < 0) return invalid("negative view length");
    if (len <= 12) continue;
    int32_t idx = load<int32_t>(v + 8);
    int32_t off = load<int32_t>(v + 12);
    if (idx < 0 || size_t(idx) >= data_buffers || off < 0 ||
        uint64_t(off) + uint64_t(len) > a.buffers[2 + idx].size)
      return invalid("view outside its data buffer");
  }
  return {};
}

template <class T>
Result<void> check_indices(const ArrayData& a, int64_t dict_length) {
  if (!a.buffers[0].data) {
    // No nulls: a branch-free min/max pass that the compiler vectorises.
    T lo = 0, hi = 0;
    for (int64_t i = 0; i < a.length; ++i) {
      T k = a.value<T>(i);
      lo = k < lo ? k : lo;
      hi = k > hi ? k : hi;
    }
    if (lo < 0) return invalid("negative dictionary key");
    if (a.length > 0 && uint64_t(hi) >= uint64_t(dict_length)) return invalid("dictionary key out of range");
    return {};
  }
  for (int64_t i = 0; i < a.length; ++i) {
    if (!a.is_valid(i)) continue;
    T k = a.value<T>(i);
    if constexpr (std::is_signed_v<T>) {
      if (k < 0) return invalid("negative dictionary key");
    }
    if (uint64_t(k) >= uint64_t(dict_length)) return invalid("dictionary key out of range");
  }
  return {};
}

Result<void> check_dictionary_keys(const ArrayData& a, int64_t dict_length) {
  switch (a.type->index_type) {
    case TypeId::Int8:
      return check_indices<int8_t>(a, dict_length);
    case TypeId::Int16:
      return check_indices<int16_t>(a, dict_length);
    case TypeId::Int32:
      return check_indices<int32_t>(a, dict_length);
    case TypeId::Int64:
      return check_indices<int64_t>(a, dict_length);
    case TypeId::UInt8:
      return check_indices<uint8_t>(a, dict_length);
    case TypeId::UInt16:
      return check_indices<uint16_t>(a, dict_length);
    case TypeId::UInt32:
      return check_indices<uint32_t>(a, dict_length);
    case TypeId::UInt64:
      return check_indices<uint64_t>(a, dict_length);
    default:
      return invalid("dictionary index type must be an integer");
  }
}

template <class R>
Result<void> check_run_ends(const ArrayData& run_ends, int64_t length) {
  int64_t prev = 0;
  for (int64_t i = 0; i < run_ends.length; ++i) {
    if (!run_ends.is_valid(i)) return invalid("null run end");
    int64_t e = int64_t(run_ends.value<R>(i));
    if (e <= prev) return invalid("run ends must increase");
    prev = e;
  }
  if (length > 0 && prev < length) return invalid("run ends do not cover the array");
  return {};
}

Result<std::shared_ptr<const ArrayData>> read_array(Body& body, const std::shared_ptr<const DataType>& type,
                                                    int depth) {
  if (depth > kMaxDepth) return invalid("arrays nested too deeply");
  const fb::FieldNode node_value = TRY(body.node());
  const fb::FieldNode* node = &node_value;
  auto a = std::make_shared<ArrayData>();
  a->type = type;
  a->length = node->length();
  a->null_count = node->null_count();
  a->owner = body.owner;
  const int64_t n = a->length;
  const DataType& t = *type;

  auto read_child = [&](const Field& f, int64_t min_length) -> Result<void> {
    auto c = TRY(read_array(body, f.type, depth + 1));
    if (c->length < min_length) return invalid("child array shorter than its parent needs");
    a->children.push_back(std::move(c));
    return {};
  };

  switch (t.id) {
    case TypeId::Null:
      a->null_count = n;
      break;
    case TypeId::Boolean:
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      a->buffers.push_back(TRY(body.buffer()));
      if (a->buffers[1].size < bitmap_bytes(n)) return invalid("boolean values buffer too short");
      break;
    case TypeId::Dictionary: {
      auto it = body.dicts.find(t.dictionary_id);
      if (it == body.dicts.end() || !it->second.values)
        return invalid("no dictionary with id " + std::to_string(t.dictionary_id));
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      a->buffers.push_back(TRY(body.buffer()));
      DataType index;
      index.id = t.index_type;
      TRY(need_bytes(a->buffers[1], n, fixed_width_bytes(index), "dictionary key"));
      TRY(check_dictionary_keys(*a, it->second.values->length));
      a->dictionary = it->second.values;
      break;
    }
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: {
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      a->buffers.push_back(TRY(body.buffer()));
      a->buffers.push_back(TRY(body.buffer()));
      if (t.id == TypeId::Utf8 || t.id == TypeId::Binary)
        TRY(check_offsets<int32_t>(a->buffers[1], n, a->buffers[2].size));
      else
        TRY(check_offsets<int64_t>(a->buffers[1], n, a->buffers[2].size));
      break;
    }
    case TypeId::Utf8View:
    case TypeId::BinaryView: {
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      a->buffers.push_back(TRY(body.buffer()));
      auto* counts = body.rb->variadicBufferCounts();
      if (!counts || body.var_i >= counts->size())
        return invalid("view array without a variadic buffer count");
      int64_t count = load<int64_t>(counts->Data() + size_t(body.var_i++) * 8);
      uint32_t left = body.rb->buffers() ? body.rb->buffers()->size() - body.buf_i : 0;
      if (count < 0 || uint64_t(count) > left) return invalid("bad variadic buffer count");
      for (int64_t i = 0; i < count; ++i) a->buffers.push_back(TRY(body.buffer()));
      TRY(check_views(*a));
      break;
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      a->buffers.push_back(TRY(body.buffer()));
      TRY(read_child(t.children[0], 0));
      uint64_t child_len = uint64_t(a->children[0]->length);
      if (t.id == TypeId::LargeList)
        TRY(check_offsets<int64_t>(a->buffers[1], n, child_len));
      else
        TRY(check_offsets<int32_t>(a->buffers[1], n, child_len));
      break;
    }
    case TypeId::ListView:
    case TypeId::LargeListView: {
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      a->buffers.push_back(TRY(body.buffer()));
      a->buffers.push_back(TRY(body.buffer()));
      TRY(read_child(t.children[0], 0));
      if (t.id == TypeId::ListView)
        TRY(check_list_views<int32_t>(*a, a->children[0]->length));
      else
        TRY(check_list_views<int64_t>(*a, a->children[0]->length));
      break;
    }
    case TypeId::FixedSizeList: {
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      int64_t need;
      if (!mul_ok(n, t.fixed_size, &need)) return invalid("fixed-size list length overflows");
      TRY(read_child(t.children[0], need));
      break;
    }
    case TypeId::Struct:
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      for (const Field& f : t.children) TRY(read_child(f, n));
      break;
    case TypeId::Union: {
      a->null_count = 0;
      a->buffers.push_back(Buffer{});
      a->buffers.push_back(TRY(body.buffer()));
      TRY(need_bytes(a->buffers[1], n, 1, "union type code"));
      bool dense = t.union_mode == UnionMode::Dense;
      if (dense) {
        a->buffers.push_back(TRY(body.buffer()));
        TRY(need_bytes(a->buffers[2], n, 4, "union offsets"));
      }
      // Sparse children should be as long as the union; some writers leave them shorter, so the
      // check is per slot: the selected child must hold the slot.
      for (const Field& f : t.children) TRY(read_child(f, 0));
      int child_of_code[128];
      std::fill(std::begin(child_of_code), std::end(child_of_code), -1);
      for (size_t c = 0; c < t.type_codes.size(); ++c) child_of_code[t.type_codes[c]] = int(c);
      for (int64_t i = 0; i < n; ++i) {
        int8_t code = load<int8_t>(a->buffers[1].data + i);
        if (code < 0 || child_of_code[code] < 0) return invalid("unknown union type code");
        if (dense) {
          int32_t off = load<int32_t>(a->buffers[2].data + i * 4);
          if (off < 0 || off >= a->children[child_of_code[code]]->length)
            return invalid("union offset out of range");
        } else if (i >= a->children[child_of_code[code]]->length) {
          return invalid("sparse union child shorter than the union");
        }
      }
      break;
    }
    case TypeId::RunEndEncoded: {
      a->null_count = 0;
      TRY(read_child(t.children[0], 0));
      TRY(read_child(t.children[1], a->children[0]->length));
      const ArrayData& r = *a->children[0];
      if (r.type->id == TypeId::Int16)
        TRY(check_run_ends<int16_t>(r, n));
      else if (r.type->id == TypeId::Int32)
        TRY(check_run_ends<int32_t>(r, n));
      else
        TRY(check_run_ends<int64_t>(r, n));
      break;
    }
    default: {
      int width = fixed_width_bytes(t);
      if (width <= 0 && t.id != TypeId::FixedSizeBinary)
        return invalid("unsupported type " + std::string(type_name(t.id)));
      a->buffers.push_back(TRY(validity(body, n, a->null_count)));
      a->buffers.push_back(TRY(body.buffer()));
      TRY(need_bytes(a->buffers[1], n, width, "values"));
      break;
    }
  }
  return std::shared_ptr<const ArrayData>(std::move(a));
}

Result<void> check_record_batch_header(const fb::RecordBatch* rb, std::span<const uint8_t> body) {
  if (!rb) return invalid("message without its record batch");
  if (rb->compression()) return invalid("compressed bodies are not supported");
  if (rb->length() < 0 || rb->length() > std::numeric_limits<int32_t>::max())
    return invalid("bad record batch length");
  return {};
}

// ---- dictionary deltas -------------------------------------------------------------------------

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
