// Schema messages: fields, their types and metadata, and the dictionary ids they declare. Each
// type family has one function that reads and checks its parameters.

#include <string>
#include <vector>

#include "arrow/ipc_reader_internal.h"

namespace kdb::arrow::ipc {

namespace {

// The switch has no default: flatbuffers verification does not check enum values, so a value
// outside the enum falls through to the error. The other parameter readers handle unknown enum
// values in the same way.
Result<TimeUnit> time_unit(fb::TimeUnit u) {
  switch (u) {
    case fb::TimeUnit::SECOND: return TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND: return TimeUnit::Millisecond;
    case fb::TimeUnit::MICROSECOND: return TimeUnit::Microsecond;
    case fb::TimeUnit::NANOSECOND: return TimeUnit::Nanosecond;
  }
  return invalid("unknown time unit");
}

// Serves both integer columns and the index type of dictionaries, and rejects a null table for
// both.
Result<TypeId> int_type(const fb::Int* t) {
  if (!t) return invalid("integer type without parameters");
  bool s = t->is_signed();
  switch (t->bitWidth()) {
    case 8: return s ? TypeId::Int8 : TypeId::UInt8;
    case 16: return s ? TypeId::Int16 : TypeId::UInt16;
    case 32: return s ? TypeId::Int32 : TypeId::UInt32;
    case 64: return s ? TypeId::Int64 : TypeId::UInt64;
  }
  return invalid("integer bit width " + std::to_string(t->bitWidth()));
}

// Counts the children already stored in `t`, so it works only after read_type has filled them in.
Result<void> need_children(const DataType& t, size_t n) {
  if (t.children.size() != n)
    return invalid(std::string(type_name(t.id)) + " needs " + std::to_string(n) + " child field(s)");
  return {};
}

// Used after the type is known, to refuse children on types that have no place for them.
bool may_have_children(TypeId id) {
  return id == TypeId::Struct || id == TypeId::Union || id == TypeId::Map || id == TypeId::List ||
         id == TypeId::LargeList || id == TypeId::ListView || id == TypeId::LargeListView ||
         id == TypeId::FixedSizeList || id == TypeId::RunEndEncoded;
}

// Types without parameters: Null, Bool, the binary-like ones and Struct.
Result<void> plain(DataType& t, TypeId id) {
  t.id = id;
  return {};
}

Result<void> read_int_type(const fb::Int* p, DataType& t) {
  t.id = TRY(int_type(p));
  // int_type has already refused a null `p`, so this read must stay after it.
  t.bit_width = p->bitWidth();
  return {};
}

Result<void> read_float_type(const fb::FloatingPoint* p, DataType& t) {
  if (!p) return invalid("floating point type without parameters");
  switch (p->precision()) {
    case fb::Precision::HALF: t.id = TypeId::Float16; return {};
    case fb::Precision::SINGLE: t.id = TypeId::Float32; return {};
    case fb::Precision::DOUBLE: t.id = TypeId::Float64; return {};
  }
  return invalid("unknown floating point precision");
}

Result<void> read_decimal_type(const fb::Decimal* p, DataType& t) {
  if (!p) return invalid("decimal type without parameters");
  // The width picks the type id, and any width other than these four is an error rather than being
  // rounded up to the next one.
  switch (p->bitWidth()) {
    case 32: t.id = TypeId::Decimal32; break;
    case 64: t.id = TypeId::Decimal64; break;
    case 128: t.id = TypeId::Decimal128; break;
    case 256: t.id = TypeId::Decimal256; break;
    default: return invalid("decimal bit width " + std::to_string(p->bitWidth()));
  }
  t.precision = p->precision();
  t.scale = p->scale();
  t.bit_width = p->bitWidth();
  return {};
}

Result<void> read_date_type(const fb::Date* p, DataType& t) {
  // Without a parameter table the unit is the format's default, milliseconds, which gives Date64.
  // Time and Duration fall back to milliseconds in the same way.
  fb::DateUnit u = p ? p->unit() : fb::DateUnit::MILLISECOND;
  if (u == fb::DateUnit::DAY)
    t.id = TypeId::Date32;
  else if (u == fb::DateUnit::MILLISECOND)
    t.id = TypeId::Date64;
  else
    return invalid("unknown date unit");
  return {};
}

Result<void> read_time_type(const fb::Time* p, DataType& t) {
  t.unit = TRY(time_unit(p ? p->unit() : fb::TimeUnit::MILLISECOND));
  // The width alone chooses between Time32 and Time64, with 32 as the default when there is no
  // table. The unit is stored separately and not compared with the width.
  int32_t bits = p ? p->bitWidth() : 32;
  if (bits == 32)
    t.id = TypeId::Time32;
  else if (bits == 64)
    t.id = TypeId::Time64;
  else
    return invalid("time bit width " + std::to_string(bits));
  return {};
}

Result<void> read_timestamp_type(const fb::Timestamp* p, DataType& t) {
  if (!p) return invalid("timestamp type without parameters");
  t.id = TypeId::Timestamp;
  t.unit = TRY(time_unit(p->unit()));
  // Without a zone t.timezone stays as constructed. A zone that is present is copied out, because
  // the header's memory may be gone once the message is decoded.
  if (p->timezone()) t.timezone = p->timezone()->str();
  return {};
}

Result<void> read_duration_type(const fb::Duration* p, DataType& t) {
  t.id = TypeId::Duration;
  t.unit = TRY(time_unit(p ? p->unit() : fb::TimeUnit::MILLISECOND));
  return {};
}

Result<void> read_interval_type(const fb::Interval* p, DataType& t) {
  if (!p) return invalid("interval type without parameters");
  t.id = TypeId::Interval;
  switch (p->unit()) {
    case fb::IntervalUnit::YEAR_MONTH: t.interval_unit = IntervalUnit::YearMonth; return {};
    case fb::IntervalUnit::DAY_TIME: t.interval_unit = IntervalUnit::DayTime; return {};
    case fb::IntervalUnit::MONTH_DAY_NANO: t.interval_unit = IntervalUnit::MonthDayNano; return {};
  }
  return invalid("unknown interval unit");
}

Result<void> read_fixed_size_binary_type(const fb::FixedSizeBinary* p, DataType& t) {
  // Width 0 is legal and gives values without bytes. A negative width is stopped here because
  // later code multiplies it by row counts.
  if (!p || p->byteWidth() < 0) return invalid("fixed-size binary needs a byte width of 0 or more");
  t.id = TypeId::FixedSizeBinary;
  t.fixed_size = p->byteWidth();
  return {};
}

// List, LargeList, ListView and LargeListView: one child, no parameters.
Result<void> read_list_type(fb::Type type, DataType& t) {
  // read_type_of sends just the four list types here, so whatever is left after three tests is
  // LargeListView. A new list type would need its own branch.
  t.id = type == fb::Type::List        ? TypeId::List
         : type == fb::Type::LargeList ? TypeId::LargeList
         : type == fb::Type::ListView  ? TypeId::ListView
                                       : TypeId::LargeListView;
  return need_children(t, 1);
}

Result<void> read_fixed_size_list_type(const fb::FixedSizeList* p, DataType& t) {
  // Size 0 is legal: each list is then empty, whatever the number of rows.
  if (!p || p->listSize() < 0) return invalid("fixed-size list needs a size of 0 or more");
  t.id = TypeId::FixedSizeList;
  t.fixed_size = p->listSize();
  return need_children(t, 1);
}

Result<void> read_map_type(const fb::Map* p, DataType& t) {
  t.id = TypeId::Map;
  // A missing parameter table counts as keys not sorted.
  t.keys_sorted = p && p->keysSorted();
  // Must come before children[0] is read, which does not exist when the field has no children.
  TRY(need_children(t, 1));
  // Checks the shape alone, a struct with two children; the key and value may be of any type that
  // read_type accepts.
  const DataType& e = *t.children[0].type;
  if (e.id != TypeId::Struct || e.children.size() != 2)
    return invalid("map entries must be a struct of key and value");
  return {};
}

Result<void> read_union_type(const fb::Union* p, DataType& t) {
  if (!p) return invalid("union type without parameters");
  t.id = TypeId::Union;
  if (p->mode() == fb::UnionMode::Sparse)
    t.union_mode = UnionMode::Sparse;
  else if (p->mode() == fb::UnionMode::Dense)
    t.union_mode = UnionMode::Dense;
  else
    return invalid("unknown union mode");
  // Code i belongs to child i, so ids 5 and 7 mean that a slot with type id 5 reads child 0 and
  // one with 7 reads child 1. The two lists must therefore be equally long.
  if (p->typeIds()) {
    if (p->typeIds()->size() != t.children.size()) return invalid("union type ids do not match its children");
    for (int32_t code : *p->typeIds()) {
      // Type ids are stored as signed bytes in the data, which leaves 0 to 127 as usable codes.
      if (code < 0 || code > 127) return invalid("union type id out of range");
      t.type_codes.push_back(code);
    }
  } else {
    // Without explicit ids the codes are the child positions, so 128 children use 0 to 127 and one
    // more would not fit the range.
    if (t.children.size() > 128) return invalid("union has too many children");
    for (size_t i = 0; i < t.children.size(); ++i) t.type_codes.push_back(int32_t(i));
  }
  return {};
}

Result<void> read_run_end_encoded_type(DataType& t) {
  t.id = TypeId::RunEndEncoded;
  TRY(need_children(t, 2));
  // Child 0 holds the run ends and child 1 the values. Just the run ends are limited in type.
  TypeId r = t.children[0].type->id;
  if (r != TypeId::Int16 && r != TypeId::Int32 && r != TypeId::Int64)
    return invalid("run ends must be Int16, Int32 or Int64");
  return {};
}

// The type of `f` (its children already read into `t`), by the family it belongs to.
Result<void> read_type_of(const fb::Field* f, DataType& t) {
  // The type tag picks which accessor is called, so each reader gets the table that matches the
  // tag, or null if the table is absent. Readers that can't work without parameters check for that
  // themselves.
  switch (f->type_type()) {
    case fb::Type::Null: return plain(t, TypeId::Null);
    case fb::Type::Bool: return plain(t, TypeId::Boolean);
    case fb::Type::Int: return read_int_type(f->type_as_Int(), t);
    case fb::Type::FloatingPoint: return read_float_type(f->type_as_FloatingPoint(), t);
    case fb::Type::Decimal: return read_decimal_type(f->type_as_Decimal(), t);
    case fb::Type::Date: return read_date_type(f->type_as_Date(), t);
    case fb::Type::Time: return read_time_type(f->type_as_Time(), t);
    case fb::Type::Timestamp: return read_timestamp_type(f->type_as_Timestamp(), t);
    case fb::Type::Duration: return read_duration_type(f->type_as_Duration(), t);
    case fb::Type::Interval: return read_interval_type(f->type_as_Interval(), t);
    case fb::Type::Utf8: return plain(t, TypeId::Utf8);
    case fb::Type::LargeUtf8: return plain(t, TypeId::LargeUtf8);
    case fb::Type::Utf8View: return plain(t, TypeId::Utf8View);
    case fb::Type::Binary: return plain(t, TypeId::Binary);
    case fb::Type::LargeBinary: return plain(t, TypeId::LargeBinary);
    case fb::Type::BinaryView: return plain(t, TypeId::BinaryView);
    case fb::Type::FixedSizeBinary: return read_fixed_size_binary_type(f->type_as_FixedSizeBinary(), t);
    case fb::Type::List:
    case fb::Type::LargeList:
    case fb::Type::ListView:
    case fb::Type::LargeListView: return read_list_type(f->type_type(), t);
    case fb::Type::FixedSizeList: return read_fixed_size_list_type(f->type_as_FixedSizeList(), t);
    case fb::Type::Struct_: return plain(t, TypeId::Struct);
    case fb::Type::Map: return read_map_type(f->type_as_Map(), t);
    case fb::Type::Union: return read_union_type(f->type_as_Union(), t);
    case fb::Type::RunEndEncoded: return read_run_end_encoded_type(t);
    default:
      return invalid("unsupported type (type union value " + std::to_string(int(f->type_type())) + ")");
  }
}

// Declared ahead because fields and children recurse into each other: read_field calls read_type,
// which calls read_children, which calls read_field again.
Result<Field> read_field(const fb::Field* f, int depth, DictTypes& dicts);

// Passes depth + 1 down and leaves the limit to read_field. A field without a child vector gives
// an empty list, not an error.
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
  // Children come first because the checks for lists, maps, unions and run-end encoding look at
  // them inside read_type_of.
  t->children = TRY(read_children(f, depth, dicts));
  TRY(read_type_of(f, *t));
  // Catches children on types whose readers never look at them, such as an Int32 with a child,
  // which would otherwise be carried along unseen.
  if (!may_have_children(t->id) && !t->children.empty())
    return invalid(std::string(type_name(t->id)) + " cannot have child fields");
  return t;
}

// Keeps the order of the entries and any repeated keys. A missing key or value becomes an empty
// string, and a null entry is skipped.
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

// A dictionary-encoded field: its declared type becomes the dictionary's value type.
Result<std::shared_ptr<const DataType>> dictionary_type(const fb::DictionaryEncoding* d,
                                                        std::shared_ptr<const DataType> values,
                                                        DictTypes& dicts) {
  auto dt = std::make_shared<DataType>();
  dt->id = TypeId::Dictionary;
  dt->dictionary_id = d->id();
  dt->ordered = d->isOrdered();
  // An encoding without an index type means Int32 keys.
  dt->index_type = d->indexType() ? TRY(int_type(d->indexType())) : TypeId::Int32;
  dt->value_type = values;
  // emplace does not overwrite, so a repeated id is seen as a failed insert. The decoder keeps one
  // entry per id with one value type, and two fields sharing an id are therefore refused.
  if (!dicts.emplace(d->id(), values).second)
    return invalid("dictionary id " + std::to_string(d->id()) + " used twice");
  return std::shared_ptr<const DataType>(std::move(dt));
}

Result<Field> read_field(const fb::Field* f, int depth, DictTypes& dicts) {
  // Top-level fields have depth 0, so depth 64 is still read and 65 is refused. This bounds the
  // recursion over nested fields.
  if (depth > kMaxDepth) return invalid("types nested too deeply");
  Field out;
  if (f->name()) out.name = f->name()->str();
  out.nullable = f->nullable();
  out.metadata = read_metadata(f->custom_metadata());
  // Reading the type also registers dictionaries declared by nested children, so inner ids are
  // entered before the id of this field.
  std::shared_ptr<const DataType> t = TRY(read_type(f, depth, dicts));
  // The encoding sits beside the type instead of replacing it: a field declared Utf8 with an
  // encoding becomes a Dictionary type whose value_type is Utf8.
  if (const fb::DictionaryEncoding* d = f->dictionary())
    out.type = TRY(dictionary_type(d, std::move(t), dicts));
  else
    out.type = std::move(t);
  return out;
}

}  // namespace

// Fills `dict_types` as it walks the fields. A failure can leave it partly filled, so a caller
// should use it only on success, as StreamDecoder::decode does.
Result<std::shared_ptr<const Schema>> read_schema(const fb::Schema* s, DictTypes& dict_types) {
  if (!s) return invalid("schema message without its schema");
  // Arrays are viewed in place with no byte swapping, so only little-endian streams can be read.
  if (s->endianness() != fb::Endianness::Little) return invalid("big-endian data is not supported");
  auto schema = std::make_shared<Schema>();
  if (s->fields()) {
    schema->fields.reserve(s->fields()->size());
    for (const fb::Field* f : *s->fields()) {
      if (!f) return invalid("null field");
      schema->fields.push_back(TRY(read_field(f, 0, dict_types)));
    }
  }
  schema->metadata = read_metadata(s->custom_metadata());
  return std::shared_ptr<const Schema>(std::move(schema));
}

}  // namespace kdb::arrow::ipc
