#pragma once
// The script's stream of a query whose serializer is "library": one plain object per row.
#include <grpcpp/channel.h>

#include <map>
#include <memory>
#include <string>

#include "napi/napi.h"

namespace kdb::serializer {

Result<napi_value> run_library_query(napi_env env, const std::shared_ptr<grpc::Channel>& channel,
                                     const std::map<std::string, std::string>& metadata, std::string ticket);

}  // namespace kdb::serializer
