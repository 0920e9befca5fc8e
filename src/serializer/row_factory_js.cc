#include "serializer/row_factory_js.h"

#include <algorithm>

#include "common/json_text.h"

namespace kdb::serializer {

RowFactory::~RowFactory() { release(); }

RowFactory::RowFactory(RowFactory&& other) noexcept
    : env_(other.env_),
      max_arity_(other.max_arity_),
      keys_(std::move(other.keys_)),
      factory_(other.factory_),
      key_array_(other.key_array_),
      descriptors_(std::move(other.descriptors_)),
      keys_owner_(std::move(other.keys_owner_)) {
  other.factory_ = nullptr;
  other.key_array_ = nullptr;
}

void RowFactory::release() {
  if (factory_) napi_delete_reference(env_, factory_);
  if (key_array_) napi_delete_reference(env_, key_array_);
  factory_ = nullptr;
  key_array_ = nullptr;
}

Result<void> RowFactory::prepare(const std::vector<std::string>& keys) {
  if ((factory_ || key_array_) && keys == keys_) return {};
  release();
  keys_owner_.reset();
  keys_ = keys;

  if (keys.size() <= max_arity_) {
    // (function(v0,v1){return {"a":v0,"b":v1};}) with every key a JSON string literal; "__proto__"
    // must be a computed key, or it would set the prototype instead of a property.
    std::string source = "(function(";
    for (size_t i = 0; i < keys.size(); ++i) source += (i ? ",v" : "v") + std::to_string(i);
    source += "){return {";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) source += ',';
      const bool proto = keys[i] == "__proto__";
      if (proto) source += '[';
      append_json_string(source, keys[i]);
      if (proto) source += ']';
      source += ":v" + std::to_string(i);
    }
    source += "};})";
    napi_value script, fn;
    TRY(napi::check(napi_create_string_utf8(env_, source.data(), source.size(), &script),
                    "Failed to create a row factory"));
    napi_status s = napi_run_script(env_, script, &fn);
    if (s == napi_ok) {
      TRY(napi::check(napi_create_reference(env_, fn, 1, &factory_), "Failed to keep a row factory"));
      return {};
    }
    // Scripts may be disallowed (for example by a policy); fall back to defining each key.
    bool pending = false;
    napi_is_exception_pending(env_, &pending);
    if (pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env_, &ignored);
    }
  }
  // Strings cannot be held by reference on every host; an array of them can.
  napi_value array;
  TRY(napi::check(napi_create_array_with_length(env_, keys.size(), &array), "Failed to create an array"));
  for (size_t i = 0; i < keys.size(); ++i) {
    napi_value key;
    TRY(napi::check(napi_create_string_utf8(env_, keys[i].data(), keys[i].size(), &key),
                    "Failed to create a property name"));
    TRY(napi::check(napi_set_element(env_, array, static_cast<uint32_t>(i), key),
                    "Failed to set an array element"));
  }
  TRY(napi::check(napi_create_reference(env_, array, 1, &key_array_), "Failed to keep the property names"));
  descriptors_.assign(keys.size(), napi_property_descriptor{});
  return {};
}

Result<napi_value> RowFactory::make(const napi_value* values, size_t count) {
  napi_value row;
  if (factory_) {
    napi_value fn, undefined;
    TRY(napi::check(napi_get_reference_value(env_, factory_, &fn), "Failed to get the row factory"));
    napi_get_undefined(env_, &undefined);
    napi_status s = napi_call_function(env_, undefined, fn, count, values, &row);
    if (s != napi_ok) return napi::pending_or(env_, s, "Failed to create a row");
    return row;
  }
  napi_value keys;
  TRY(napi::check(napi_get_reference_value(env_, key_array_, &keys), "Failed to get the property names"));
  const size_t n = std::min(count, descriptors_.size());
  for (size_t i = 0; i < n; ++i) {
    napi_property_descriptor& d = descriptors_[i];
    TRY(napi::check(napi_get_element(env_, keys, static_cast<uint32_t>(i), &d.name),
                    "Failed to get a property name"));
    d.value = values[i];
    d.attributes = napi_default_jsproperty;
  }
  // Defined, not assigned: a key "__proto__" becomes an own property like any other.
  TRY(napi::check(napi_create_object(env_, &row), "Failed to create napi object"));
  TRY(napi::check(napi_define_properties(env_, row, n, descriptors_.data()),
                  "Failed to set the row properties"));
  return row;
}

}  // namespace kdb::serializer
