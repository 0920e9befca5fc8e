#pragma once
// String enumerations: a JavaScript object mapping each variant name to its string value, read back
// by exact comparison with the fixed values (changes a script makes to the object do not matter).

#include <span>
#include <string>
#include <string_view>

#include "napi/napi.h"

namespace kdb::napi {

struct EnumVariant {
  const char* name;   // PascalCase key
  const char* value;  // lower-case string value
};

struct EnumDef {
  const char* name;
  std::span<const EnumVariant> variants;
};

// Builds the enumeration object: one own data property per variant, in variant order.
Result<napi_value> define_enum(napi_env env, const EnumDef& def);

// Reads a JavaScript string as a variant index; no coercion, no trimming, case-sensitive.
Result<int> enum_from_js(napi_env env, napi_value value, const EnumDef& def);

// Matches text against the variants: the index, or the InvalidArg mismatch error.
Result<int> enum_from_text(std::string_view text, const EnumDef& def);

// The quoted form of a text used in mismatch messages: double quotes around it, with quotes,
// backslashes, \t \r \n \0, non-printable characters and Grapheme_Extend characters escaped.
std::string quoted_form(std::string_view text);

template <class E>
Result<E> enum_value_from_js(napi_env env, napi_value value, const EnumDef& def) {
  int i = TRY(enum_from_js(env, value, def));
  return static_cast<E>(i);
}

}  // namespace kdb::napi
