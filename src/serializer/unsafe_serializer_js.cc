#include <cmath>

#include "arrow/json_rows.h"
#include "serializer/row_source_js.h"

namespace kdb::serializer {

namespace {

constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

Result<napi_value> bigint_or_number(napi_env env, bool negative, uint64_t magnitude, int64_t signed_value) {
  napi_value v;
  if (magnitude <= kMaxSafeInteger) {
    TRY(napi::check(
        napi_create_int64(env, negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude),
                          &v),
        "Failed to create a number"));
  } else if (negative) {
    TRY(napi::check(napi_create_bigint_int64(env, signed_value, &v), "Failed to create a BigInt"));
  } else {
    TRY(napi::check(napi_create_bigint_uint64(env, magnitude, &v), "Failed to create a BigInt"));
  }
  return v;
}

Result<napi_value> json_to_js(napi_env env, arrow::JsonValue&& value);

struct JsonToJs {
  napi_env env;
  Result<napi_value> operator()(std::monostate) { return napi::null(env); }
  Result<napi_value> operator()(bool b) { return napi::to_js_bool(env, b); }
  Result<napi_value> operator()(uint64_t n) { return bigint_or_number(env, false, n, 0); }
  Result<napi_value> operator()(int64_t n) {
    uint64_t magnitude = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    return bigint_or_number(env, n < 0, magnitude, n);
  }
  Result<napi_value> operator()(double d) { return napi::to_js_double(env, d); }
  Result<napi_value> operator()(std::string& s) { return napi::to_js(env, s); }
  Result<napi_value> operator()(arrow::JsonArray& items) {
    return napi::to_js_array(env, items.size(),
                             [&](size_t i) { return json_to_js(env, std::move(items[i])); });
  }
  Result<napi_value> operator()(arrow::JsonObject& members) {
    napi_value object;
    TRY(napi::check(napi_create_object(env, &object), "Failed to create napi object"));
    for (auto& [k, v] : members) {
      napi_value key;
      TRY(napi::check(napi_create_string_utf8(env, k.data(), k.size(), &key),
                      "Failed to create a property name"));
      napi_value js = TRY(json_to_js(env, std::move(v)));
      TRY(napi::check(napi_set_property(env, object, key, js), "Failed to set a property"));
    }
    return object;
  }
};

Result<napi_value> json_to_js(napi_env env, arrow::JsonValue&& value) {
  return std::visit(JsonToJs{env}, value.v);
}

}  // namespace

Result<napi_value> json_value_to_js(napi_env env, arrow::JsonValue&& value) {
  return json_to_js(env, std::move(value));
}

}  // namespace kdb::serializer
