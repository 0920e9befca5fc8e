#include "napi/errors.h"

namespace kdb::napi {

Error host_error(napi_status status, std::string reason) {
  return Error(status_from_host(static_cast<int>(status)), std::move(reason));
}

Error pending_or(napi_env env, napi_status status, std::string reason) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return pending_exception();
  return host_error(status, std::move(reason));
}

Result<napi_value> make_error(napi_env env, const Error& error) {
  napi_value message, code, object;
  TRY(check(napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message),
            "Failed to create error message"));
  TRY(check(napi_create_error(env, nullptr, message, &object), "Failed to create error"));
  const char* name = status_name(error.status);
  TRY(check(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &code), "Failed to create error code"));
  TRY(check(napi_set_named_property(env, object, "code", code), "Failed to set error code"));
  return object;
}

void throw_error(napi_env env, const Error& error) {
  if (error.status == Status::PendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;  // it propagates
  auto object = make_error(env, error);
  if (object.ok()) {
    napi_throw(env, object.value());
  } else {
    napi_throw_error(env, status_name(error.status), error.reason.c_str());
  }
}

}  // namespace kdb::napi
