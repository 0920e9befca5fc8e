// The class `Value` (registered with no constructor and no members) and the JavaScript form of row
// values of the "library" serializer, which are plain JavaScript values, never instances of it.
#include "serializer/library_value_js.h"

namespace kdb {

const char kValueType = 0;

namespace {

[[maybe_unused]] const bool registered = [] {
  napi::register_class(&kValueType, "Value", {});
  return true;
}();

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

Result<napi_value> list_to_js(napi_env env, std::vector<Value>&& items) {
  return napi::to_js_array(env, items.size(),
                           [&](size_t i) { return value_to_js(env, std::move(items[i])); });
}

Result<napi_value> int32_to_js(napi_env env, int32_t n) {
  napi_value v;
  TRY(napi::check(napi_create_int32(env, n, &v), "Failed to create a number"));
  return v;
}

}  // namespace

Result<napi_value> value_to_js(napi_env env, Value&& value) {
  return std::visit(
      Overload{
          [&](value::Int32WithUnit& x) { return napi::to_js(env, count_unit_text(x.count, x.unit)); },
          [&](value::Int64WithUnit& x) { return napi::to_js(env, count_unit_text(x.count, x.unit)); },
          [&](int8_t x) { return int32_to_js(env, x); },
          [&](int16_t x) { return int32_to_js(env, x); },
          [&](int32_t x) { return int32_to_js(env, x); },
          [&](int64_t x) { return napi::to_js_int64(env, x); },  // rounded beyond 2^53, never a BigInt
          [&](uint8_t x) { return napi::to_js_uint32(env, x); },
          [&](uint16_t x) { return napi::to_js_uint32(env, x); },
          [&](uint32_t x) { return napi::to_js_uint32(env, x); },
          [&](uint64_t x) -> Result<napi_value> {
            napi_value v;
            TRY(napi::check(napi_create_bigint_uint64(env, x, &v), "Failed to create a BigInt"));
            return v;
          },
          [&](value::Float16 x) { return napi::to_js_double(env, static_cast<double>(x.widened)); },
          [&](float x) { return napi::to_js_double(env, static_cast<double>(x)); },
          [&](double x) { return napi::to_js_double(env, x); },
          [&](value::StringView& x) { return napi::to_js(env, x.text); },
          [&](value::String& x) { return napi::to_js(env, x.text); },
          [&](bool x) { return napi::to_js_bool(env, x); },
          [&](value::Date32 x) { return int32_to_js(env, x.days); },
          [&](value::Date64 x) { return napi::to_js_int64(env, x.millis); },
          [&](value::FixedSizeList& x) { return list_to_js(env, std::move(x.items)); },
          [&](value::List& x) { return list_to_js(env, std::move(x.items)); },
          [&](value::Null) { return napi::null(env); },
          [&](value::Unsupported) { return napi::to_js(env, "<unsupported type>"); },
      },
      value.v);
}

Result<napi_value> value_to_js(napi_env env, OptionalValue&& value) {
  if (!value) return napi::null(env);
  return value_to_js(env, std::move(*value));
}

}  // namespace kdb
