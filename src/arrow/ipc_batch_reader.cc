// Record batch bodies: arrays read from field nodes and buffers, each validated in full.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "arrow/ipc_reader_internal.h"

namespace kdb::arrow::ipc {

// The verifier checks a vector's length word but not that its 8-byte structs are 8-byte aligned,
// so struct elements are copied out rather than read in place.
Result<fb::FieldNode> Body::node() {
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

Result<Buffer> Body::buffer() {
  if (!rb->buffers() || buf_i >= rb->buffers()->size()) return invalid("record batch has too few buffers");
  fb::Buffer buffer_copy;
  std::memcpy(&buffer_copy, rb->buffers()->Data() + size_t(buf_i++) * sizeof(fb::Buffer), sizeof buffer_copy);
  const fb::Buffer* b = &buffer_copy;
  int64_t end;
  if (b->offset() < 0 || b->length() < 0 || !add_ok(b->offset(), b->length(), &end) || uint64_t(end) > size)
    return invalid("buffer lies outside the message body");
  if (b->length() == 0) return Buffer{};
  return Buffer{data + b->offset(), size_t(b->length())};
}

namespace {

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
  if (!is_integer(a.type->index_type)) return invalid("dictionary index type must be an integer");
  return visit_integer(a.type->index_type,
                       [&](auto zero) { return check_indices<decltype(zero)>(a, dict_length); });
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

Result<void> read_child(Body& body, ArrayData& a, const Field& f, int64_t min_length, int depth) {
  auto c = TRY(read_array(body, f.type, depth + 1));
  if (c->length < min_length) return invalid("child array shorter than its parent needs");
  a.children.push_back(std::move(c));
  return {};
}

// ---- one function per type family; each reads the buffers and children of `a` in wire order ----

Result<void> read_null_array(ArrayData& a) {
  a.null_count = a.length;
  return {};
}

Result<void> read_boolean_array(Body& body, ArrayData& a) {
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  a.buffers.push_back(TRY(body.buffer()));
  if (a.buffers[1].size < bitmap_bytes(a.length)) return invalid("boolean values buffer too short");
  return {};
}

// Integers, floats, decimals, temporal types and FixedSizeBinary: one buffer of fixed-width values.
Result<void> read_fixed_width_array(Body& body, ArrayData& a) {
  const DataType& t = *a.type;
  int width = fixed_width_bytes(t);
  if (width <= 0 && t.id != TypeId::FixedSizeBinary)
    return invalid("unsupported type " + std::string(type_name(t.id)));
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  a.buffers.push_back(TRY(body.buffer()));
  return need_bytes(a.buffers[1], a.length, width, "values");
}

Result<void> read_dictionary_array(Body& body, ArrayData& a) {
  const DataType& t = *a.type;
  auto it = body.dicts.find(t.dictionary_id);
  if (it == body.dicts.end() || !it->second.values)
    return invalid("no dictionary with id " + std::to_string(t.dictionary_id));
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  a.buffers.push_back(TRY(body.buffer()));
  DataType index;
  index.id = t.index_type;
  TRY(need_bytes(a.buffers[1], a.length, fixed_width_bytes(index), "dictionary key"));
  TRY(check_dictionary_keys(a, it->second.values->length));
  a.dictionary = it->second.values;
  return {};
}

// Utf8, Binary and their Large forms: offsets into one data buffer.
Result<void> read_binary_array(Body& body, ArrayData& a) {
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  a.buffers.push_back(TRY(body.buffer()));
  a.buffers.push_back(TRY(body.buffer()));
  const TypeId id = a.type->id;
  if (id == TypeId::Utf8 || id == TypeId::Binary)
    return check_offsets<int32_t>(a.buffers[1], a.length, a.buffers[2].size);
  return check_offsets<int64_t>(a.buffers[1], a.length, a.buffers[2].size);
}

// Utf8View and BinaryView: 16-byte views, then as many data buffers as the batch counts for it.
Result<void> read_view_array(Body& body, ArrayData& a) {
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  a.buffers.push_back(TRY(body.buffer()));
  auto* counts = body.rb->variadicBufferCounts();
  if (!counts || body.var_i >= counts->size()) return invalid("view array without a variadic buffer count");
  int64_t count = load<int64_t>(counts->Data() + size_t(body.var_i++) * 8);
  uint32_t left = body.rb->buffers() ? body.rb->buffers()->size() - body.buf_i : 0;
  if (count < 0 || uint64_t(count) > left) return invalid("bad variadic buffer count");
  for (int64_t i = 0; i < count; ++i) a.buffers.push_back(TRY(body.buffer()));
  return check_views(a);
}

// List, LargeList and Map: offsets into one child.
Result<void> read_list_array(Body& body, ArrayData& a, int depth) {
  const DataType& t = *a.type;
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  a.buffers.push_back(TRY(body.buffer()));
  TRY(read_child(body, a, t.children[0], 0, depth));
  uint64_t child_len = uint64_t(a.children[0]->length);
  if (t.id == TypeId::LargeList) return check_offsets<int64_t>(a.buffers[1], a.length, child_len);
  return check_offsets<int32_t>(a.buffers[1], a.length, child_len);
}

// ListView and LargeListView: offsets and sizes into one child.
Result<void> read_list_view_array(Body& body, ArrayData& a, int depth) {
  const DataType& t = *a.type;
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  a.buffers.push_back(TRY(body.buffer()));
  a.buffers.push_back(TRY(body.buffer()));
  TRY(read_child(body, a, t.children[0], 0, depth));
  if (t.id == TypeId::ListView) return check_list_views<int32_t>(a, a.children[0]->length);
  return check_list_views<int64_t>(a, a.children[0]->length);
}

Result<void> read_fixed_size_list_array(Body& body, ArrayData& a, int depth) {
  const DataType& t = *a.type;
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  int64_t need;
  if (!mul_ok(a.length, t.fixed_size, &need)) return invalid("fixed-size list length overflows");
  return read_child(body, a, t.children[0], need, depth);
}

Result<void> read_struct_array(Body& body, ArrayData& a, int depth) {
  a.buffers.push_back(TRY(validity(body, a.length, a.null_count)));
  for (const Field& f : a.type->children) TRY(read_child(body, a, f, a.length, depth));
  return {};
}

// Every slot's type code names a child, and (dense) its offset or (sparse) its slot lies in it.
Result<void> check_union_slots(const ArrayData& a, bool dense) {
  const DataType& t = *a.type;
  int child_of_code[128];
  std::fill(std::begin(child_of_code), std::end(child_of_code), -1);
  for (size_t c = 0; c < t.type_codes.size(); ++c) child_of_code[t.type_codes[c]] = int(c);
  for (int64_t i = 0; i < a.length; ++i) {
    int8_t code = load<int8_t>(a.buffers[1].data + i);
    if (code < 0 || child_of_code[code] < 0) return invalid("unknown union type code");
    if (dense) {
      int32_t off = load<int32_t>(a.buffers[2].data + i * 4);
      if (off < 0 || off >= a.children[child_of_code[code]]->length)
        return invalid("union offset out of range");
    } else if (i >= a.children[child_of_code[code]]->length) {
      return invalid("sparse union child shorter than the union");
    }
  }
  return {};
}

Result<void> read_union_array(Body& body, ArrayData& a, int depth) {
  const DataType& t = *a.type;
  a.null_count = 0;
  a.buffers.push_back(Buffer{});
  a.buffers.push_back(TRY(body.buffer()));
  TRY(need_bytes(a.buffers[1], a.length, 1, "union type code"));
  bool dense = t.union_mode == UnionMode::Dense;
  if (dense) {
    a.buffers.push_back(TRY(body.buffer()));
    TRY(need_bytes(a.buffers[2], a.length, 4, "union offsets"));
  }
  // Sparse children should be as long as the union; some writers leave them shorter, so the
  // check is per slot: the selected child must hold the slot.
  for (const Field& f : t.children) TRY(read_child(body, a, f, 0, depth));
  return check_union_slots(a, dense);
}

Result<void> read_run_end_encoded_array(Body& body, ArrayData& a, int depth) {
  const DataType& t = *a.type;
  a.null_count = 0;
  TRY(read_child(body, a, t.children[0], 0, depth));
  TRY(read_child(body, a, t.children[1], a.children[0]->length, depth));
  const ArrayData& r = *a.children[0];
  if (r.type->id == TypeId::Int16) return check_run_ends<int16_t>(r, a.length);
  if (r.type->id == TypeId::Int32) return check_run_ends<int32_t>(r, a.length);
  return check_run_ends<int64_t>(r, a.length);
}

Result<void> read_array_of_type(Body& body, ArrayData& a, int depth) {
  switch (a.type->id) {
    case TypeId::Null: return read_null_array(a);
    case TypeId::Boolean: return read_boolean_array(body, a);
    case TypeId::Dictionary: return read_dictionary_array(body, a);
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return read_binary_array(body, a);
    case TypeId::Utf8View:
    case TypeId::BinaryView: return read_view_array(body, a);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: return read_list_array(body, a, depth);
    case TypeId::ListView:
    case TypeId::LargeListView: return read_list_view_array(body, a, depth);
    case TypeId::FixedSizeList: return read_fixed_size_list_array(body, a, depth);
    case TypeId::Struct: return read_struct_array(body, a, depth);
    case TypeId::Union: return read_union_array(body, a, depth);
    case TypeId::RunEndEncoded: return read_run_end_encoded_array(body, a, depth);
    default: return read_fixed_width_array(body, a);
  }
}

}  // namespace

Result<std::shared_ptr<const ArrayData>> read_array(Body& body, const std::shared_ptr<const DataType>& type,
                                                    int depth) {
  if (depth > kMaxDepth) return invalid("arrays nested too deeply");
  const fb::FieldNode node = TRY(body.node());
  auto a = std::make_shared<ArrayData>();
  a->type = type;
  a->length = node.length();
  a->null_count = node.null_count();
  a->owner = body.owner;
  TRY(read_array_of_type(body, *a, depth));
  return std::shared_ptr<const ArrayData>(std::move(a));
}

Result<void> check_record_batch_header(const fb::RecordBatch* rb) {
  if (!rb) return invalid("message without its record batch");
  if (rb->compression()) return invalid("compressed bodies are not supported");
  if (rb->length() < 0 || rb->length() > std::numeric_limits<int32_t>::max())
    return invalid("bad record batch length");
  return {};
}

Result<RecordBatch> read_record_batch(const fb::RecordBatch* rb, std::span<const uint8_t> body,
                                      const std::shared_ptr<const void>& owner,
                                      const std::shared_ptr<const Schema>& schema,
                                      const Dictionaries& dicts) {
  TRY(check_record_batch_header(rb));
  RecordBatch batch;
  batch.schema = schema;
  batch.num_rows = rb->length();
  batch.columns.reserve(schema->fields.size());
  Body b{rb, body.data(), body.size(), owner, dicts};
  for (const Field& f : schema->fields) {
    auto col = TRY(read_array(b, f.type, 0));
    if (col->length != batch.num_rows)
      return invalid("column `" + f.name + "` length differs from the batch");
    batch.columns.push_back(std::move(col));
  }
  return batch;
}

}  // namespace kdb::arrow::ipc
