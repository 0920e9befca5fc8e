#pragma once
// Conversions between JavaScript values and plain C++ values: texts, numbers, booleans, lists and
// maps of texts, properties of argument objects. Nothing is coerced.

#include <node_api.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "napi/errors.h"

namespace kdb::napi {

Result<napi_value> undefined(napi_env env);
Result<napi_value> null(napi_env env);
bool is_nullish(napi_env env, napi_value value);  // undefined or null
bool is_undefined(napi_env env, napi_value value);
Result<napi_valuetype> type_of(napi_env env, napi_value value);

// A short description of a value for messages: its JavaScript type and, for primitives, the value.
std::string describe(napi_env env, napi_value value);

// Room for one text read from JavaScript: a text that fits is read into the buffer itself, so short
// texts cost no allocation; a longer one goes to a string the buffer owns.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // The text read last, as a string of its own (a long text is moved out, not copied).
  std::string take() { return view_.data() == small_ ? std::string(view_) : std::move(heap_); }

 private:
  friend Result<std::string_view> text_from_js(napi_env env, napi_value value, TextBuffer& buffer);
  char small_[256];
  std::string heap_;
  std::string_view view_;
};

// The one text reader: StringExpected for anything but a string. The view is valid as long as
// `buffer`, until the next read into it.
Result<std::string_view> text_from_js(napi_env env, napi_value value, TextBuffer& buffer);

// Conversions from JavaScript. Nothing is coerced; each fails with its own status.
Result<std::string> string_from_js(napi_env env, napi_value value);                    // StringExpected
Result<bool> bool_from_js(napi_env env, napi_value value);                             // BooleanExpected
Result<double> double_from_js(napi_env env, napi_value value);                         // NumberExpected
Result<int64_t> int64_from_js(napi_env env, napi_value value);                         // NumberExpected
Result<uint32_t> uint32_from_js(napi_env env, napi_value value);                       // NumberExpected
Result<std::vector<std::string>> string_list_from_js(napi_env env, napi_value value);  // ArrayExpected
// The same conversion and failures, but the texts joined with `separator` into one text. The
// joining runs in the engine (one call for the whole list) where the host allows helper scripts.
Result<std::string> joined_string_list_from_js(napi_env env, napi_value value, char separator);
// Property names listed, `undefined` values skipped, any other non-string refused.
Result<std::map<std::string, std::string>> string_map_from_js(napi_env env, napi_value value);

// Optional argument: `undefined` or `null` is absent, anything else goes to the conversion.
template <class T, class F>
Result<std::optional<T>> optional_from_js(napi_env env, napi_value value, F&& convert) {
  if (is_nullish(env, value)) return std::optional<T>();
  auto r = convert(env, value);
  if (!r.ok()) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

// A property of an argument object: absent only when it does not exist or holds `undefined`.
Result<std::optional<napi_value>> get_property(napi_env env, napi_value object, const char* name);

// Appends " on Type.property" to a property conversion's reason, keeping its status.
Error on_property(Error error, std::string_view type, std::string_view property);
inline Error missing_field(std::string_view name) {
  return Error(Status::InvalidArg, "Missing field `" + std::string(name) + "`");
}

// Conversions to JavaScript.
Result<napi_value> to_js(napi_env env, std::string_view text);
Result<napi_value> to_js_bool(napi_env env, bool value);
Result<napi_value> to_js_double(napi_env env, double value);
Result<napi_value> to_js_int64(napi_env env, int64_t value);
Result<napi_value> to_js_uint32(napi_env env, uint32_t value);
Result<napi_value> to_js_string_array(napi_env env, const std::vector<std::string>& items);

// An array of `count` elements, element k being what `element(k)` makes (a Result<napi_value>).
template <class Element>
Result<napi_value> to_js_array(napi_env env, size_t count, Element&& element) {
  napi_value array;
  TRY(check(napi_create_array_with_length(env, count, &array), "Failed to create an array"));
  for (size_t i = 0; i < count; ++i) {
    napi_value e = TRY(element(i));
    TRY(check(napi_set_element(env, array, static_cast<uint32_t>(i), e), "Failed to set an array element"));
  }
  return array;
}
Result<napi_value> new_object(napi_env env);
Result<void> set_named(napi_env env, napi_value object, const char* name, napi_value value);

}  // namespace kdb::napi
