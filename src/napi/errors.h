#pragma once
// Failures at the host boundary: host statuses as error records, and error records thrown as
// JavaScript errors with a `code`.

#include <node_api.h>

#include <string>

#include "common/result.h"

namespace kdb::napi {

// An error record for a failed host call: the host's status (mapped to ours) and a reason.
Error host_error(napi_status status, std::string reason);

// Returns an Error when `status` is not napi_ok.
inline Result<void> check(napi_status status, const char* reason) {
  if (status == napi_ok) return {};
  return host_error(status, reason);
}

// A JavaScript `Error` whose message is the reason and whose `code` is the status name.
Result<napi_value> make_error(napi_env env, const Error& error);

// Throws the failure at the boundary: with PendingException nothing new is thrown; when a JavaScript
// exception is already pending it propagates and the failure is dropped; otherwise an Error is thrown.
void throw_error(napi_env env, const Error& error);

// A pending-exception record: the failure for "a JavaScript exception is already pending".
inline Error pending_exception() { return Error(Status::PendingException, ""); }

// When the host left an exception pending, the failure becomes that exception.
Error pending_or(napi_env env, napi_status status, std::string reason);

}  // namespace kdb::napi
