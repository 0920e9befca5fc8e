#include "common/result.h"

namespace kdb {

namespace {
constexpr const char* kStatusNames[] = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
    "Unknown",
};
}  // namespace

const char* status_name(Status status) noexcept {
  auto i = static_cast<int>(status);
  if (i < 0 || i > static_cast<int>(Status::Unknown)) return "Unknown";
  return kStatusNames[i];
}

Status status_from_host(int host_status) noexcept {
  if (host_status >= 1 && host_status <= 22) return static_cast<Status>(host_status);
  if (host_status == 0) return Status::Ok;
  return Status::Unknown;
}

}  // namespace kdb
