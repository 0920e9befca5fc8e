#include "napi/string_enum.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kdb::napi {

Result<napi_value> define_enum(napi_env env, const EnumDef& def) {
  napi_value object;
  napi_status s = napi_create_object(env, &object);
  if (s != napi_ok) return host_error(s, "Failed to create napi object");
  for (const auto& v : def.variants) {
    napi_value str = TRY(to_js(env, v.value));
    s = napi_set_named_property(env, object, v.name, str);
    if (s != napi_ok) return host_error(s, std::string("Failed to defined enum `") + def.name + "`");
  }
  return object;
}

Result<int> enum_from_text(std::string_view text, const EnumDef& def) {
  for (size_t i = 0; i < def.variants.size(); ++i) {
    if (text == def.variants[i].value) return static_cast<int>(i);
  }
  return Error(Status::InvalidArg,
               "value `" + quoted_form(text) + "` does not match any variant of enum `" + def.name + "`");
}

Result<int> enum_from_js(napi_env env, napi_value value, const EnumDef& def) {
  auto text = string_from_js(env, value);
  if (!text.ok()) {
    const Error& e = text.error();
    if (e.status == Status::PendingException) return e;
    std::string reason =
        std::string("Failed to convert napi value into enum `") + def.name + "`. " + status_name(e.status);
    if (!e.reason.empty()) reason += ", " + e.reason;
    return Error(e.status, std::move(reason));
  }
  return enum_from_text(text.value(), def);
}

namespace {

bool needs_unicode_escape(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_SPACE_SEPARATOR:      // Zs
      return true;
    default: return false;
  }
}

void append_hex_escape(std::string& out, uint32_t c) {
  static const char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = text.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {  // not UTF-8 (the host never hands us that): show the byte
      append_hex_escape(out, s[start]);
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      append_hex_escape(out, static_cast<uint32_t>(c));
    } else {
      out.append(text.data() + start, static_cast<size_t>(i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace kdb::napi
