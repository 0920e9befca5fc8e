#include "napi/calls.h"

#include <string>

namespace kdb::napi {

Call::Call(napi_env env, napi_callback_info info, size_t nargs) : env_(env), info_(info) {
  size_t argc = nargs < kMaxArgs ? nargs : kMaxArgs;
  napi_status s = napi_get_cb_info(env, info, &argc, args_, &this_, &data_);
  if (s != napi_ok) {
    ok_ = false;
    init_error_ = host_error(s, "Failed to read the call's arguments");
    return;
  }
  napi_get_undefined(env, &undefined_);
  for (size_t i = argc; i < kMaxArgs; ++i) args_[i] = undefined_;
}

napi_value Call::new_target() const {
  napi_value target = nullptr;
  napi_get_new_target(env_, info_, &target);
  return target;
}

Result<void> require_new(const Call& call, const char* class_name) {
  if (call.new_target() != nullptr) return {};
  return Error(Status::GenericFailure,
               std::string("Class constructor `") + class_name + "` cannot be invoked without `new`");
}

}  // namespace kdb::napi
