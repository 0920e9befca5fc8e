#pragma once
// One host callback: its arguments by position, and the adapter that turns a returned failure (or
// a C++ exception) into a thrown JavaScript error.

#include <node_api.h>

#include <cstddef>
#include <exception>

#include "napi/errors.h"

namespace kdb::napi {

// The arguments of one callback, read by position. Missing arguments read as `undefined`.
class Call {
 public:
  static constexpr size_t kMaxArgs = 6;
  Call(napi_env env, napi_callback_info info, size_t nargs);

  napi_env env() const { return env_; }
  napi_value this_arg() const { return this_; }
  napi_value arg(size_t i) const { return i < kMaxArgs ? args_[i] : undefined_; }
  napi_value new_target() const;
  void* data() const { return data_; }
  bool ok() const { return ok_; }
  Error& init_error() { return init_error_; }

 private:
  napi_env env_;
  napi_callback_info info_;
  napi_value this_ = nullptr;
  napi_value args_[kMaxArgs] = {};
  napi_value undefined_ = nullptr;
  void* data_ = nullptr;
  bool ok_ = true;
  Error init_error_;
};

// A class constructor must be called with `new`; called as a plain function its `this` would be
// whatever the caller had (the global object in sloppy code), which must never get a record.
Result<void> require_new(const Call& call, const char* class_name);

// Runs `body` for one host callback: a returned Error is thrown, a C++ exception never escapes.
template <class F>
napi_value callback(napi_env env, napi_callback_info info, size_t nargs, F&& body) noexcept {
  try {
    Call call(env, info, nargs);
    if (!call.ok()) {
      throw_error(env, call.init_error());
      return nullptr;
    }
    Result<napi_value> result = body(call);
    if (!result.ok()) {
      throw_error(env, result.error());
      return nullptr;
    }
    return result.value();
  } catch (const std::exception& e) {
    throw_error(env, generic_failure(e.what()));
  } catch (...) {
    throw_error(env, generic_failure("unexpected failure"));
  }
  return nullptr;
}

}  // namespace kdb::napi
