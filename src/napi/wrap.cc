#include "napi/wrap.h"

#include <string>

namespace kdb::napi {

Result<void> wrap_raw(napi_env env, napi_value object, void* record, napi_finalize finalize,
                      const NativeClass& cls, const char* failure_reason, void* finalize_hint) {
  // Tag first: a tagged object that then fails to wrap carries no record, which unwrap refuses.
  napi_status s = napi_type_tag_object(env, object, &cls.tag);
  if (s != napi_ok) return host_error(s, failure_reason);
  s = napi_wrap(env, object, record, finalize, finalize_hint, nullptr);
  if (s != napi_ok) return host_error(s, failure_reason);
  return {};
}

Result<void*> unwrap_raw(napi_env env, napi_value object, const NativeClass& cls) {
  auto failure = [&](napi_status s) {
    return host_error(s, std::string("Failed to unwrap exclusive reference of `") + cls.native_name +
                             "` type from napi value");
  };
  bool tagged = false;
  napi_status s = napi_check_object_type_tag(env, object, &cls.tag, &tagged);
  if (s != napi_ok) return failure(s);
  if (!tagged) return failure(napi_invalid_arg);
  void* record = nullptr;
  s = napi_unwrap(env, object, &record);
  if (s != napi_ok) return failure(s);
  if (record == nullptr) return failure(napi_invalid_arg);
  return record;
}

}  // namespace kdb::napi
