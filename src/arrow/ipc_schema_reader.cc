// Schema messages: fields, their types and metadata, and the dictionary ids they declare.

#include <string>
#include <vector>

#include "arrow/ipc_reader_internal.h"

namespace kdb::arrow::ipc {

namespace {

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

}  // namespace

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

}  // namespace kdb::arrow::ipc
