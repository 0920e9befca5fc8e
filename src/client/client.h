#pragma once
// The native record behind each JavaScript `KorvelDbClient`. Complete when construction ends; no
// operation changes it afterwards, so queries and running writes read it without a lock.

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/channel.h"
#include "common/enums.h"
#include "http/http_client.h"

namespace kdb::client {

struct FlightClient {
  std::shared_ptr<grpc::Channel> channel;
  std::map<std::string, std::string> metadata;  // sent with every call: "authorization" when a token was given
};

struct KorvelDBClient {
  FlightClient flight_client;
  std::string address;  // exactly as the script passed it
  std::shared_ptr<http::HttpClient> http_client;
  Serializer serializer = Serializer::Unsafe;
};

// Connects the gRPC channel (blocking the caller), builds the HTTP client and the Flight metadata.
Result<std::unique_ptr<KorvelDBClient>> new_client(std::string address, std::optional<std::string> token,
                                                   std::optional<Serializer> serializer,
                                                   std::optional<FlightOptions> options);

}  // namespace kdb::client
