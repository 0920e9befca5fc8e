#pragma once
// The gRPC side of a client: the channel and metadata its DoGet calls go out on, the endpoint built
// from the address and the keep-alive options, and an eager connection to it.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "url/server_address.h"

namespace kdb::flight {

// What every DoGet of one client goes out on.
struct FlightClient {
  std::shared_ptr<grpc::Channel> channel;
  // Sent with every call: "authorization" when a token was given.
  std::map<std::string, std::string> metadata;
};

// The constructor's fourth argument; each property may be missing.
struct FlightOptions {
  std::optional<uint32_t> keep_alive_interval;  // seconds
  std::optional<uint32_t> keep_alive_timeout;   // seconds
};

inline constexpr uint32_t kDefaultKeepAliveInterval = 5;
inline constexpr uint32_t kDefaultKeepAliveTimeout = 20;

// Whether TLS accepts `host` as a server name: an IP address or a DNS name.
bool is_tls_server_name(std::string_view host);

struct FlightEndpoint {
  std::string target;  // "host:port" or "[v6]:port"
  url::ServerAddress address;
  uint32_t keep_alive_interval = kDefaultKeepAliveInterval;
  uint32_t keep_alive_timeout = kDefaultKeepAliveTimeout;
  grpc::ChannelArguments args;
  // TLS with the compiled-in roots for "https", plaintext HTTP/2 otherwise.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
};

// Failures: "invalid address: ..." and "invalid TLS settings: ..." (GenericFailure).
Result<FlightEndpoint> build_flight_endpoint(std::string address,
                                             const std::optional<FlightOptions>& options);

// Builds the endpoint and connects at once, blocking the caller until the channel is ready or the
// attempt has failed ("error connecting: ..."). No time limit of ours applies. The channel comes with
// a thread that keeps its connection read while no call runs (keep-alive acknowledgements); the
// last share of the channel stops that thread.
Result<std::shared_ptr<grpc::Channel>> connect_channel(const std::string& address,
                                                       const std::optional<FlightOptions>& options);

}  // namespace kdb::flight
