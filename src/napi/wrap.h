#pragma once
// Native records attached to JavaScript objects and read back from them.

#include <node_api.h>

#include <memory>

#include "napi/errors.h"

namespace kdb::napi {

// A native class: its type tag (so no member ever serves another class's record) and the native
// type name that unwrap failures name.
struct NativeClass {
  napi_type_tag tag;
  const char* native_name;
};

// Attaches `record` to `object`; the finalizer deletes it when the host collects the object.
template <class T>
Result<void> wrap(napi_env env, napi_value object, std::unique_ptr<T> record, const NativeClass& cls,
                  const char* failure_reason);

// The record `object` carries, only when it was wrapped as `cls`.
Result<void*> unwrap_raw(napi_env env, napi_value object, const NativeClass& cls);
template <class T>
Result<T*> unwrap(napi_env env, napi_value object, const NativeClass& cls) {
  void* p = TRY(unwrap_raw(env, object, cls));
  return static_cast<T*>(p);
}

Result<void> wrap_raw(napi_env env, napi_value object, void* record, napi_finalize finalize,
                      const NativeClass& cls, const char* failure_reason, void* finalize_hint = nullptr);

template <class T>
Result<void> wrap(napi_env env, napi_value object, std::unique_ptr<T> record, const NativeClass& cls,
                  const char* failure_reason) {
  auto finalize = [](napi_env, void* data, void*) { delete static_cast<T*>(data); };
  T* raw = record.get();
  auto r = wrap_raw(env, object, raw, finalize, cls, failure_reason);
  if (r.ok()) record.release();
  return r;
}

}  // namespace kdb::napi
