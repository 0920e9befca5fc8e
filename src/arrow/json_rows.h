#pragma once
// Record batches as JSON-like rows: one object per row, keyed by column name, for consumers that
// turn them into host values later (on another thread). Nothing here holds a host handle.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "arrow/array.h"
#include "common/result.h"

namespace kdb::arrow {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Keys in ascending byte order, each once (the later of two equal keys wins).
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> v;

  JsonValue() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, JsonValue>>>
  JsonValue(T&& x) : v(std::forward<T>(x)) {}

  bool is_null() const { return v.index() == 0; }
};

// The top-level keys of every row of one batch: the distinct column names in ascending byte order.
struct JsonRowShape {
  std::vector<std::string> keys;
};

struct JsonRow {
  std::shared_ptr<const JsonRowShape> shape;
  std::vector<JsonValue> values;  // values[k] belongs to shape->keys[k]
};

// One row per batch row, in order. A type (or value) that has no row form fails the whole batch,
// with a reason that names the column and the type.
Result<std::vector<JsonRow>> record_batch_to_json_rows(const RecordBatch& batch);

// The rows of one batch, read on demand: `open` checks everything that could fail any row (the
// types, and the values of types where a value can fail), so `get` never fails afterwards.
class JsonBatchReader {
 public:
  static Result<std::shared_ptr<const JsonBatchReader>> open(RecordBatch batch);
  ~JsonBatchReader();

  // The row keys: the distinct column names in ascending byte order.
  const std::vector<std::string>& keys() const;
  // The column whose value a key holds (the later of two columns of one name).
  const ArrayData& column(size_t key) const;
  int64_t num_rows() const;
  // The value of `key` in `row` (row < num_rows()).
  JsonValue get(size_t key, int64_t row) const;

  struct Impl;

 private:
  explicit JsonBatchReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of a Decimal128 value (16 little-endian bytes, two's complement) at `scale`.
std::string decimal128_to_string(const uint8_t* value, int32_t scale);

}  // namespace kdb::arrow
