#include "serializer/row_factory_js.h"

#include "client/options.h"

namespace kdb::serializer {

namespace {
// Beyond this many columns rows are built property by property (function arity stays small).
constexpr size_t kMaxFactoryArity = 256;
}  // namespace

RowFactory::~RowFactory() {
  if (factory_) napi_delete_reference(env_, factory_);
  for (auto r : key_refs_) napi_delete_reference(env_, r);
}

RowFactory::RowFactory(RowFactory&& other) noexcept
    : env_(other.env_),
      keys_(std::move(other.keys_)),
      factory_(other.factory_),
      key_refs_(std::move(other.key_refs_)),
      keys_owner_(std::move(other.keys_owner_)) {
  other.factory_ = nullptr;
  other.key_refs_.clear();
}

Result<void> RowFactory::prepare(const std::vector<std::string>& keys) {
  if ((factory_ || !key_refs_.empty() || keys.empty()) && keys == keys_) return {};
  if (factory_) napi_delete_reference(env_, factory_);
  factory_ = nullptr;
  for (auto r : key_refs_) napi_delete_reference(env_, r);
  key_refs_.clear();
  keys_ = keys;

  if (keys.size() <= kMaxFactoryArity) {
    // (function(v0,v1){return {"a":v0,"b":v1};}) with every key a JSON string literal; "__proto__"
    // must be a computed key, or it would set the prototype instead of a property.
    std::string source = "(function(";
    for (size_t i = 0; i < keys.size(); ++i) source += (i ? ",v" : "v") + std::to_string(i);
    source += "){return {";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) source += ',';
      const bool proto = keys[i] == "__proto__";
      if (proto) source += '[';
      client::append_json_string(source, keys[i]);
      if (proto) source += ']';
      source += ":v" + std::to_string(i);
    }
    source += "};})";
    napi_value script, fn;
    TRY(napi::check(napi_create_string_utf8(env_, source.data(), source.size(), &script), "Failed to create a row factory"));
    napi_status s = napi_run_script(env_, script, &fn);
    if (s == napi_ok) {
      TRY(napi::check(napi_create_reference(env_, fn, 1, &factory_), "Failed to keep a row factory"));
      return {};
    }
    // Scripts may be disallowed (for example by a policy); fall back to setting each key.
    bool pending = false;
    napi_is_exception_pending(env_, &pending);
    if (pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env_, &ignored);
    }
  }
  key_refs_.reserve(keys.size());
  for (const auto& k : keys) {
    napi_value key;
    napi_ref ref;
    TRY(napi::check(napi_create_string_utf8(env_, k.data(), k.size(), &key), "Failed to create a property name"));
    TRY(napi::check(napi_create_reference(env_, key, 1, &ref), "Failed to keep a property name"));
    key_refs_.push_back(ref);
  }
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
  TRY(napi::check(napi_create_object(env_, &row), "Failed to create napi object"));
  for (size_t i = 0; i < count && i < key_refs_.size(); ++i) {
    napi_value key;
    TRY(napi::check(napi_get_reference_value(env_, key_refs_[i], &key), "Failed to get a property name"));
    TRY(napi::check(napi_set_property(env_, row, key, values[i]), "Failed to set a row property"));
  }
  return row;
}

}  // namespace kdb::serializer
