#pragma once
// Row objects of one column set are made by a factory function compiled once per column set: the
// key strings are created once and each row is one call with its values in column order, which
// keeps every row object of a query in one shape.

#include <string>
#include <vector>

#include "napi/napi.h"

namespace kdb::serializer {

class RowFactory {
 public:
  explicit RowFactory(napi_env env) : env_(env) {}
  ~RowFactory();
  RowFactory(const RowFactory&) = delete;
  RowFactory& operator=(const RowFactory&) = delete;
  RowFactory(RowFactory&& other) noexcept;

  // Makes the factory for `keys` unless the current one was made for the same keys.
  Result<void> prepare(const std::vector<std::string>& keys);
  // One row object; `values` in the order of the prepared keys.
  Result<napi_value> make(const napi_value* values, size_t count);

 private:
  napi_env env_;
  std::vector<std::string> keys_;
  napi_ref factory_ = nullptr;   // null when the keys are set one by one
  std::vector<napi_ref> key_refs_;
};

}  // namespace kdb::serializer
