#pragma once
#include "client/client.h"
#include "napi/napi.h"

namespace kdb::client {

// The type identity of the client class, for its type tag and the class registry.
extern const napi::NativeClass kClientClass;

}  // namespace kdb::client
