#pragma once
// Row objects of one column set are made by a factory function compiled once per column set: the
// key strings are created once and each row is one call with its values in column order, which
// keeps every row object of a query in one shape. Where no such function can be made (more columns
// than a function takes parameters, or scripts refused), the keys are kept in one array and each
// row gets its properties defined in one call.

#include <memory>
#include <string>
#include <vector>

#include "napi/napi.h"

namespace kdb::serializer {

class RowFactory {
 public:
  // The most parameters the engine allows in one function.
  static constexpr size_t kMaxFactoryArity = 65534;

  // Beyond `max_arity` columns rows are built without a factory function.
  explicit RowFactory(napi_env env, size_t max_arity = kMaxFactoryArity) : env_(env), max_arity_(max_arity) {}
  ~RowFactory();
  RowFactory(const RowFactory&) = delete;
  RowFactory& operator=(const RowFactory&) = delete;
  RowFactory(RowFactory&& other) noexcept;

  // Makes the factory for `keys` unless the current one was made for the same keys.
  Result<void> prepare(const std::vector<std::string>& keys);
  // As prepare, skipped while `keys_owner` is the owner of the previous rows' keys (rows of one
  // batch share their key list). The owner is kept so its address cannot be reused meanwhile.
  Result<void> prepare_shared(std::shared_ptr<const void> keys_owner, const std::vector<std::string>& keys) {
    if (keys_owner == keys_owner_) return {};
    TRY(prepare(keys));
    keys_owner_ = std::move(keys_owner);
    return {};
  }

  // One row object; `values` in the order of the prepared keys.
  Result<napi_value> make(const napi_value* values, size_t count);

  // One row object from native values, each turned into a JavaScript value by `convert`.
  template <class Values, class Convert>
  Result<napi_value> make_row(Values& values, Convert&& convert) {
    constexpr size_t kInline = 32;
    napi_value inline_values[kInline];
    std::vector<napi_value> heap_values;
    napi_value* js = inline_values;
    if (values.size() > kInline) {
      heap_values.resize(values.size());
      js = heap_values.data();
    }
    for (size_t i = 0; i < values.size(); ++i) js[i] = TRY(convert(std::move(values[i])));
    return make(js, values.size());
  }

 private:
  void release();

  napi_env env_;
  size_t max_arity_;
  std::vector<std::string> keys_;
  napi_ref factory_ = nullptr;    // the factory function, or
  napi_ref key_array_ = nullptr;  // the key strings, when rows are built without one
  std::vector<napi_property_descriptor> descriptors_;
  std::shared_ptr<const void> keys_owner_;
};

}  // namespace kdb::serializer
