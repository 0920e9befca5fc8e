#pragma once
// The native record behind each JavaScript `KorvelDbClient`. Complete when construction ends; no
// operation changes it afterwards, so queries and running writes read it without a lock.

#include <memory>
#include <optional>
#include <string>

#include "common/enums.h"
#include "flight/flight_channel.h"
#include "http/http_client.h"

namespace kdb::client {

struct KorvelDBClient {
  flight::FlightClient flight_client;
  std::string address;  // exactly as the script passed it
  std::shared_ptr<http::HttpClient> http_client;
  Serializer serializer = Serializer::Unsafe;
};

// Connects the gRPC channel (blocking the caller), builds the HTTP client and the Flight metadata.
Result<std::unique_ptr<KorvelDBClient>> new_client(std::string address, std::optional<std::string> token,
                                                   std::optional<Serializer> serializer,
                                                   std::optional<flight::FlightOptions> options);

}  // namespace kdb::client
