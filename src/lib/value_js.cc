// The class `Value`: registered with no constructor and no members. Row values of the "library"
// serializer are plain JavaScript values, never instances of it.
#include "napi/napi.h"

namespace kdb {
namespace {
const char kValueType = 0;
[[maybe_unused]] const bool registered = [] {
  napi::register_class(&kValueType, "Value", {});
  return true;
}();
}  // namespace
}  // namespace kdb
