/*
 * Tests how a server address and keep-alive options become a gRPC endpoint, and how
 * connect_channel behaves towards a real peer process. The endpoint tests need no peer: they
 * inspect the target, TLS flag, credentials and channel arguments that build_flight_endpoint
 * returns. The channel tests go through connect(), which bounds the wait, and read the peer's
 * events to see what arrived. The last one sets the gRPC side's trust in certificates against the
 * HTTP side's and changes the process environment for part of its run.
 */
#include "flight/flight_channel.h"

#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <map>
#include <string>

#include "http/http_client.h"
#include "test_peer.h"

namespace kdb::flight {
namespace {

using kdb::testing::PeerProcess;

// The integer channel arguments of an endpoint, by key.
std::map<std::string, int> int_args(const grpc::ChannelArguments& args) {
  // raw only borrows the storage of args, so nothing is freed here and the keys are copied into
  // strings. Arguments of other types, such as strings and pointers, are left out.
  grpc_channel_args raw{};
  args.SetChannelArgs(&raw);
  std::map<std::string, int> out;
  for (size_t i = 0; i < raw.num_args; ++i)
    if (raw.args[i].type == GRPC_ARG_INTEGER) out[raw.args[i].key] = raw.args[i].value.integer;
  return out;
}

// Runs connect_channel off the test thread so that a hang fails the test instead of stalling it.
Result<std::shared_ptr<grpc::Channel>> connect(const std::string& address,
                                               std::optional<FlightOptions> options = std::nullopt) {
  auto future = std::async(std::launch::async, [=] { return connect_channel(address, options); });
  // Returning early would not get past a hang: the destructor of a future from std::async waits
  // for its task.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "connect_channel did not return for " << address;
    std::abort();  // the blocked thread cannot be abandoned safely
  }
  return future.get();
}

TEST(FlightEndpoint, TargetFromAddress) {
  struct Case {
    const char* address;
    const char* target;
    bool tls;
  } cases[] = {
      {"http://127.0.0.1:8181", "127.0.0.1:8181", false},
      {"https://db.example.com", "db.example.com:443", true},
      {"http://db.example.com", "db.example.com:80", false},
      {"HTTPS://Db.Example.com:9/path?q#f", "Db.Example.com:9", true},
      {"https://user:pw@host_1.example:8443/", "host_1.example:8443", true},
      {"http://[::1]:8181", "[::1]:8181", false},
      {"https://[2001:db8::1]", "[2001:db8::1]:443", true},
      {"grpc+tcp://localhost:1", "localhost:1", false},
      {"http://localhost.:5", "localhost.:5", false},
  };
  for (const auto& c : cases) {
    auto endpoint = build_flight_endpoint(c.address, std::nullopt);
    ASSERT_TRUE(endpoint.ok()) << c.address << ": " << endpoint.error().reason;
    EXPECT_EQ(endpoint->target, c.target) << c.address;
    EXPECT_EQ(endpoint->address.tls, c.tls) << c.address;
    // Plaintext endpoints need a credentials object as well, so this holds for both kinds.
    ASSERT_TRUE(endpoint->credentials) << c.address;
  }
}

// Addresses fail in two stages, told apart by the prefix. Text without a scheme, without a host or
// with a bad port such as 99999 is an invalid address. A host that gets past that but is no usable
// server name, such as a..b with its empty label, counts as invalid TLS settings, even under http.
TEST(FlightEndpoint, RefusedAddresses) {
  struct Case {
    const char* address;
    const char* prefix;
  } cases[] = {
      {"", "invalid address: "},
      {"localhost:8181", "invalid address: "},
      {"http://", "invalid address: "},
      {"http://:80", "invalid address: "},
      {"http://a b", "invalid address: "},
      {"http://host:99999", "invalid address: "},
      {"http://host:8x", "invalid address: "},
      {"http://[::1", "invalid address: "},
      {"http://[nope]:1", "invalid address: "},
      {"http://-bad.example", "invalid TLS settings: "},
      {"http://1.2.3.999", "invalid TLS settings: "},
      {"http://a..b", "invalid TLS settings: "},
      {"http://h%41st", "invalid TLS settings: "},
  };
  for (const auto& c : cases) {
    auto endpoint = build_flight_endpoint(c.address, std::nullopt);
    ASSERT_FALSE(endpoint.ok()) << c.address;
    EXPECT_EQ(endpoint.error().status, Status::GenericFailure);
    // rfind with position 0 can match only at the start, so this is a prefix test; the wording
    // after the prefix stays free.
    EXPECT_EQ(endpoint.error().reason.rfind(c.prefix, 0), 0u) << c.address << ": " << endpoint.error().reason;
  }
}

// Options are an interval and a timeout in seconds, the arguments milliseconds. Each falls back on
// its own, to 5 s and 20 s: {30, unset} gives 30000 and 20000. 4294967295 s would be 4294967295000
// ms, which does not fit an int, so it is capped at 2147483647.
TEST(FlightEndpoint, KeepAliveArguments) {
  struct Case {
    std::optional<FlightOptions> options;
    int interval_ms, timeout_ms;
  } cases[] = {
      {std::nullopt, 5000, 20000},
      {FlightOptions{30, 10}, 30000, 10000},
      {FlightOptions{30, std::nullopt}, 30000, 20000},
      {FlightOptions{std::nullopt, 7}, 5000, 7000},
      {FlightOptions{std::nullopt, std::nullopt}, 5000, 20000},
      {FlightOptions{4294967295u, 1}, 2147483647, 1000},
  };
  for (const auto& c : cases) {
    auto endpoint = build_flight_endpoint("http://127.0.0.1:1", c.options);
    ASSERT_TRUE(endpoint.ok());
    auto args = int_args(endpoint->args);
    EXPECT_EQ(args[GRPC_ARG_KEEPALIVE_TIME_MS], c.interval_ms);
    EXPECT_EQ(args[GRPC_ARG_KEEPALIVE_TIMEOUT_MS], c.timeout_ms);
    EXPECT_EQ(args[GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS], 1);
    // For gRPC, -1 lifts the limit on the size of a received message.
    EXPECT_EQ(args[GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH], -1);
    // Proxy variables are for the write path; the endpoint goes to the server directly.
    ASSERT_TRUE(args.count(GRPC_ARG_ENABLE_HTTP_PROXY));
    // Indexing a missing key would also give 0, hence the count check before it.
    EXPECT_EQ(args[GRPC_ARG_ENABLE_HTTP_PROXY], 0);
  }
}

TEST(FlightChannel, ConnectsToPlaintextPeer) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok());
  auto channel = connect(peer.address());
  ASSERT_TRUE(channel.ok()) << channel.error().reason;
  // GetState(false) does not start a connection, so READY shows that connect_channel had already
  // made one.
  EXPECT_EQ(channel.value()->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_EQ(peer.wait_event("connection").value("kind", ""), "grpc");

  // Each client has a connection of its own.
  auto second = connect(peer.address());
  ASSERT_TRUE(second.ok()) << second.error().reason;
  // gRPC by default lets channels with equal targets and arguments share a connection; a second
  // event shows that these do not.
  EXPECT_EQ(peer.wait_event("connection", 2).value("kind", ""), "grpc");
}

// The failure must surface from connect_channel itself, not from the first call made on a channel
// that never connected.
TEST(FlightChannel, RefusedConnectionFails) {
  auto channel = connect("http://127.0.0.1:" + std::to_string(kdb::testing::closed_port()));
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().status, Status::GenericFailure);
  EXPECT_EQ(channel.error().reason.rfind("error connecting: ", 0), 0u) << channel.error().reason;
}

// The gRPC side trusts only its compiled-in public roots; the HTTP side trusts the system's store,
// which SSL_CERT_FILE names here.
TEST(FlightChannel, PrivateCaRefusedByGrpcTrustedByHttp) {
  PeerProcess peer({"--tls"});
  ASSERT_TRUE(peer.ok());
  ASSERT_FALSE(peer.ca().empty());
  ::setenv("SSL_CERT_FILE", peer.ca().c_str(), 1);

  auto channel = connect(peer.address());
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().reason.rfind("error connecting: ", 0), 0u) << channel.error().reason;

  // The variable is unset again before the post, so this client must take in the trust store while
  // it is being built.
  auto client = http::build_http_client("t");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(client.ok());
  std::promise<Result<long>> done;
  auto future = done.get_future();
  client.value()->post(peer.address() + "/w", {}, "m f=1i", [&](Result<long> r) { done.set_value(r); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto status = future.get();
  ASSERT_TRUE(status.ok()) << "HTTP side did not trust the private CA";
  EXPECT_EQ(status.value(), 204);
  EXPECT_EQ(peer.wait_event("http").value("body", ""), "m f=1i");

  // Without the private CA the HTTP side refuses it too.
  auto plain = http::build_http_client("t");
  ASSERT_TRUE(plain.ok());
  std::promise<Result<long>> refused;
  auto refused_future = refused.get_future();
  plain.value()->post(peer.address() + "/w", {}, "", [&](Result<long> r) { refused.set_value(r); });
  ASSERT_EQ(refused_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = refused_future.get();
  ASSERT_FALSE(r.ok());
  // A refused certificate has no status of its own: it ends as Cancelled, as a request without a
  // response does.
  EXPECT_EQ(r.error().status, Status::Cancelled);
}

}  // namespace
}  // namespace kdb::flight
