#include "napi/convert.h"

#include <optional>

#include "common/number_text.h"
#include "napi/registry.h"

namespace kdb::napi {

namespace {

// One host call that makes a value: the value, or the call's failure with `reason`.
template <class Make>
Result<napi_value> host_value(const char* reason, Make make) {
  napi_value v;
  TRY(check(make(&v), reason));
  return v;
}

}  // namespace

Result<napi_value> undefined(napi_env env) {
  return host_value("Failed to get undefined", [&](napi_value* v) { return napi_get_undefined(env, v); });
}

Result<napi_value> null(napi_env env) {
  return host_value("Failed to get null", [&](napi_value* v) { return napi_get_null(env, v); });
}

Result<napi_valuetype> type_of(napi_env env, napi_value value) {
  napi_valuetype t;
  TRY(check(napi_typeof(env, value, &t), "Failed to get the type of a value"));
  return t;
}

bool is_nullish(napi_env env, napi_value value) {
  napi_valuetype t;
  if (value == nullptr) return true;
  if (napi_typeof(env, value, &t) != napi_ok) return false;
  return t == napi_undefined || t == napi_null;
}

bool is_undefined(napi_env env, napi_value value) {
  napi_valuetype t;
  if (value == nullptr) return true;
  return napi_typeof(env, value, &t) == napi_ok && t == napi_undefined;
}

namespace {

const char* type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "value";
}

// Keeps a shown value short: a message is no place for a whole text.
std::string shown(std::string text) {
  constexpr std::size_t kMax = 80;
  if (text.size() <= kMax) return text;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  text.resize(cut);
  return text + "...";
}

// The text of a value known to be a string, read by the one text reader (whose failure message
// would describe a string as "a string", so this cannot recurse).
std::optional<std::string> text_of(napi_env env, napi_value v) {
  auto text = string_from_js(env, v);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// A string property of `value` (a symbol's description, a function's name), or nothing. The
// property may be a script's getter: whatever it throws is dropped, since the failure being
// described matters more.
std::optional<std::string> text_property(napi_env env, napi_value value, const char* name) {
  napi_value v;
  napi_valuetype t;
  if (napi_get_named_property(env, value, name, &v) != napi_ok) {
    bool pending = false;
    napi_value ignored;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
      napi_get_and_clear_last_exception(env, &ignored);
    return std::nullopt;
  }
  if (napi_typeof(env, v, &t) != napi_ok || t != napi_string) return std::nullopt;
  return text_of(env, v);
}

}  // namespace

std::string describe(napi_env env, napi_value value) {
  napi_valuetype t;
  if (value == nullptr || napi_typeof(env, value, &t) != napi_ok) return "an unknown value";
  switch (t) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: {
      bool b = false;
      napi_get_value_bool(env, value, &b);
      return b ? "boolean true" : "boolean false";
    }
    case napi_number: {
      double d = 0;
      napi_get_value_double(env, value, &d);
      return "number " + number_text(d);
    }
    case napi_string: return "a string";
    case napi_bigint: {
      // A bigint's own decimal form; converting a primitive runs no script.
      napi_value text;
      if (napi_coerce_to_string(env, value, &text) != napi_ok) return "a bigint";
      auto digits = text_of(env, text);
      return digits ? "bigint " + shown(*digits) + "n" : "a bigint";
    }
    case napi_symbol: {
      auto description = text_property(env, value, "description");
      return "symbol Symbol(" + shown(description.value_or("")) + ")";
    }
    case napi_function: {
      auto name = text_property(env, value, "name");
      return name && !name->empty() ? "function " + shown(*name) : "an anonymous function";
    }
    case napi_object: return "an object";
    case napi_external: return "an external";
    default: return std::string("a value of type ") + type_name(t);
  }
}

Result<std::string_view> text_from_js(napi_env env, napi_value value, TextBuffer& buffer) {
  // Most texts are short: one call into the small buffer reads them. The host stops before a
  // character that does not fit, so a result that leaves more room than the longest UTF-8
  // character (4 bytes) is known to be whole.
  size_t len = 0;
  napi_status s = napi_get_value_string_utf8(env, value, buffer.small_, sizeof buffer.small_, &len);
  if (s != napi_ok) {
    return host_error(s, "Expected a string, got " + describe(env, value));
  }
  if (len + 4 < sizeof buffer.small_ - 1) return buffer.view_ = std::string_view(buffer.small_, len);
  s = napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  if (s != napi_ok) return host_error(s, "Failed to read a string");
  std::string& out = buffer.heap_;
  out.assign(len, '\0');
  s = napi_get_value_string_utf8(env, value, out.data(), len + 1, &len);
  if (s != napi_ok) return host_error(s, "Failed to read a string");
  out.resize(len);
  return buffer.view_ = out;
}

Result<std::string> string_from_js(napi_env env, napi_value value) {
  TextBuffer buffer;
  TRY(text_from_js(env, value, buffer));
  return buffer.take();
}

Result<bool> bool_from_js(napi_env env, napi_value value) {
  bool b = false;
  napi_status s = napi_get_value_bool(env, value, &b);
  if (s != napi_ok) return host_error(s, "Expected a boolean");
  return b;
}

namespace {
Error number_expected(napi_env env, napi_value value, napi_status s, const char* expected) {
  napi_valuetype t = napi_undefined;
  napi_typeof(env, value, &t);
  return host_error(s, std::string("Expected ") + expected + ", got a value of type " + type_name(t));
}
}  // namespace

Result<double> double_from_js(napi_env env, napi_value value) {
  double d = 0;
  napi_status s = napi_get_value_double(env, value, &d);
  if (s != napi_ok) return number_expected(env, value, s, "a number");
  return d;
}

Result<int64_t> int64_from_js(napi_env env, napi_value value) {
  int64_t n = 0;
  napi_status s = napi_get_value_int64(env, value, &n);
  if (s != napi_ok) return number_expected(env, value, s, "a number (64-bit integer)");
  return n;
}

Result<uint32_t> uint32_from_js(napi_env env, napi_value value) {
  uint32_t n = 0;
  napi_status s = napi_get_value_uint32(env, value, &n);
  if (s != napi_ok) return number_expected(env, value, s, "a number (32-bit unsigned integer)");
  return n;
}

Result<std::vector<std::string>> string_list_from_js(napi_env env, napi_value value) {
  bool is_array = false;
  napi_status s = napi_is_array(env, value, &is_array);
  if (s != napi_ok) return host_error(s, "Failed to check for an array");
  if (!is_array)
    return Error(Status::ArrayExpected, "Expected an array of strings, got " + describe(env, value));
  uint32_t length = 0;
  TRY(check(napi_get_array_length(env, value, &length), "Failed to get the array length"));
  std::vector<std::string> out;
  out.reserve(length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    s = napi_get_element(env, value, i, &element);
    if (s != napi_ok) return pending_or(env, s, "Failed to get array element " + std::to_string(i));
    auto text = string_from_js(env, element);
    if (!text.ok()) {
      Error e = std::move(text).error();
      e.reason += " at index " + std::to_string(i);
      return e;
    }
    out.push_back(std::move(text).value());
  }
  return out;
}

namespace {
// Returns the joined text, or [index, element] for the first element that is not a string. Each
// element is read once, and nothing is called that a script could replace (no `join`, no
// `toString`): the list's own `join`, a patched prototype or a getter that answers differently on
// a second read cannot change what is joined. An array's `length` is its own, unchangeable kind of
// property.
constexpr char kJoinStrings[] =
    "(function (list, separator) {"
    "  'use strict';"
    "  const n = list.length;"
    "  let out = '';"
    "  for (let i = 0; i < n; i++) {"
    "    const line = list[i];"
    "    if (typeof line !== 'string') return [i, line];"
    "    out = i === 0 ? line : out + separator + line;"
    "  }"
    "  return out;"
    "})";
}  // namespace

Result<std::string> joined_string_list_from_js(napi_env env, napi_value value, char separator) {
  bool is_array = false;
  napi_status s = napi_is_array(env, value, &is_array);
  if (s != napi_ok) return host_error(s, "Failed to check for an array");
  if (!is_array)
    return Error(Status::ArrayExpected, "Expected an array of strings, got " + describe(env, value));
  auto join = environment_function(env, kJoinStrings);
  if (!join.ok()) {
    // No helper scripts here: convert element by element.
    auto list = TRY(string_list_from_js(env, value));
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += separator;
      out += list[i];
    }
    return out;
  }
  napi_value args[2] = {value, nullptr};
  napi_value result, undef;
  args[1] = TRY(to_js(env, std::string_view(&separator, 1)));
  napi_get_undefined(env, &undef);
  s = napi_call_function(env, undef, join.value(), 2, args, &result);
  if (s != napi_ok) return pending_or(env, s, "Failed to read the array");
  napi_valuetype t = TRY(type_of(env, result));
  if (t == napi_object) {
    // [index, element] from the helper's own array: the element as it was read, not read again.
    napi_value index_value, element;
    uint32_t index = 0;
    TRY(check(napi_get_element(env, result, 0, &index_value), "Failed to read the array"));
    TRY(check(napi_get_element(env, result, 1, &element), "Failed to read the array"));
    TRY(check(napi_get_value_uint32(env, index_value, &index), "Failed to read the array"));
    auto text = string_from_js(env, element);
    Error e = text.ok() ? Error(Status::StringExpected, "Expected a string") : std::move(text).error();
    e.reason += " at index " + std::to_string(index);
    return e;
  }
  return string_from_js(env, result);
}

Result<std::map<std::string, std::string>> string_map_from_js(napi_env env, napi_value value) {
  // null and undefined have no properties; refused here, so the caller can name the property.
  if (is_nullish(env, value))
    return Error(Status::ObjectExpected, "Failed to get property names of given object");
  napi_value names;
  napi_status s = napi_get_property_names(env, value, &names);
  if (s != napi_ok) return pending_or(env, s, "Failed to get property names of given object");
  uint32_t length = 0;
  TRY(check(napi_get_array_length(env, names, &length), "Failed to get property names of given object"));
  std::map<std::string, std::string> out;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value key, item;
    TRY(check(napi_get_element(env, names, i, &key), "Failed to get property names of given object"));
    auto name = TRY(string_from_js(env, key));
    s = napi_get_property(env, value, key, &item);
    if (s != napi_ok) return pending_or(env, s, "Failed to get property with field `" + name + "`");
    if (is_undefined(env, item)) continue;
    auto text = string_from_js(env, item);
    if (!text.ok()) {
      Error e = std::move(text).error();
      e.reason += " for key `" + name + "`";
      return e;
    }
    out.insert_or_assign(std::move(name), std::move(text).value());
  }
  return out;
}

Result<std::optional<napi_value>> get_property(napi_env env, napi_value object, const char* name) {
  // Reading a property of null or undefined is refused here rather than by the host's TypeError,
  // so the caller can name the property that held it.
  if (is_nullish(env, object)) {
    return Error(Status::ObjectExpected, std::string("Failed to get property with field `") + name + "`");
  }
  napi_value key, v;
  TRY(check(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key), "Failed to create a property name"));
  napi_status s = napi_get_property(env, object, key, &v);
  if (s != napi_ok)
    return pending_or(env, s, std::string("Failed to get property with field `") + name + "`");
  if (is_undefined(env, v)) return std::optional<napi_value>();
  return std::optional<napi_value>(v);
}

Error on_property(Error error, std::string_view type, std::string_view property) {
  if (error.status == Status::PendingException) return error;
  error.reason.append(" on ").append(type).append(".").append(property);
  return error;
}

Result<napi_value> to_js(napi_env env, std::string_view text) {
  return host_value("Failed to create a string",
                    [&](napi_value* v) { return napi_create_string_utf8(env, text.data(), text.size(), v); });
}

Result<napi_value> to_js_bool(napi_env env, bool value) {
  return host_value("Failed to create a boolean",
                    [&](napi_value* v) { return napi_get_boolean(env, value, v); });
}

Result<napi_value> to_js_double(napi_env env, double value) {
  return host_value("Failed to create a number",
                    [&](napi_value* v) { return napi_create_double(env, value, v); });
}

Result<napi_value> to_js_int64(napi_env env, int64_t value) {
  return host_value("Failed to create a number",
                    [&](napi_value* v) { return napi_create_int64(env, value, v); });
}

Result<napi_value> to_js_uint32(napi_env env, uint32_t value) {
  return host_value("Failed to create a number",
                    [&](napi_value* v) { return napi_create_uint32(env, value, v); });
}

Result<napi_value> to_js_string_array(napi_env env, const std::vector<std::string>& items) {
  return to_js_array(env, items.size(), [&](size_t i) { return to_js(env, items[i]); });
}

Result<napi_value> new_object(napi_env env) {
  return host_value("Failed to create napi object",
                    [&](napi_value* v) { return napi_create_object(env, v); });
}

Result<void> set_named(napi_env env, napi_value object, const char* name, napi_value value) {
  return check(napi_set_named_property(env, object, name, value), "Failed to set a property");
}

}  // namespace kdb::napi
