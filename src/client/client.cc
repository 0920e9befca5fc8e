#include "client/client.h"

#include "runtime/runtime.h"

namespace kdb::client {

Result<std::unique_ptr<KorvelDBClient>> new_client(std::string address, std::optional<std::string> token,
                                                   std::optional<Serializer> serializer,
                                                   std::optional<flight::FlightOptions> options) {
  // Connecting blocks (host lookup, TCP, TLS, HTTP/2 setup) with no time limit of ours; it runs on the
  // blocking pool while the JavaScript thread waits.
  auto channel = TRY(runtime::block_on_blocking([&] { return flight::connect_channel(address, options); }));
  auto http_client = TRY(http::build_http_client(token.value_or(std::string())));

  auto record = std::make_unique<KorvelDBClient>();
  record->flight_client.channel = std::move(channel);
  if (token) record->flight_client.metadata.emplace("authorization", "Bearer " + *token);
  record->address = std::move(address);
  record->http_client = std::move(http_client);
  record->serializer = serializer.value_or(Serializer::Unsafe);
  return record;
}

}  // namespace kdb::client
