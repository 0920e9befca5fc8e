/*
 * Checks how parse_server_address splits an address into scheme, host, port and TLS flag, and
 * which addresses it refuses. Each test walks a table and prints the address when a row fails.
 */
#include "url/server_address.h"

#include <gtest/gtest.h>

namespace kdb::url {
namespace {

TEST(ServerAddress, PartsAsWritten) {
  // The scheme comes back in lower case while the host keeps its letters and loses only IPv6
  // brackets. A missing port becomes 443 for https and 80 for http; an explicit 0 stays 0.
  struct Case {
    const char* address;
    const char* scheme;
    const char* host;
    uint16_t port;
    bool tls;
  } cases[] = {
      {"http://127.0.0.1:8181", "http", "127.0.0.1", 8181, false},
      {"HTTPS://Db.Example.com:9/path?q#f", "https", "Db.Example.com", 9, true},
      {"https://user:pw@host_1.example", "https", "host_1.example", 443, true},
      {"http://[2001:db8::1]", "http", "2001:db8::1", 80, false},
      {"grpc+tcp://localhost:1", "grpc+tcp", "localhost", 1, false},
      {"http://h%41st:0", "http", "h%41st", 0, false},  // never decoded
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_address(c.address);
    ASSERT_TRUE(parsed.ok()) << c.address << ": " << parsed.error().reason;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.address;
    EXPECT_EQ(parsed->host, c.host) << c.address;
    EXPECT_EQ(parsed->port, c.port) << c.address;
    EXPECT_EQ(parsed->tls, c.tls) << c.address;
  }
}

// Addresses the URL parser would rewrite into something else are refused.
TEST(ServerAddress, RefusesWhatItWouldHaveToRewrite) {
  // Tabs and leading spaces would be dropped, for instance, and backslashes turned into slashes.
  for (const char* address : {"http://lo\tcal:1", "http:\\\\x.com:1", " http://x:1", "http://x:65536",
                              "1http://x", "http//x", "http://[::1]x", "http://a b"}) {
    auto parsed = parse_server_address(address);
    ASSERT_FALSE(parsed.ok()) << address;
    EXPECT_EQ(parsed.error().status, Status::GenericFailure);
    // rfind with position 0 matches only at the start, which makes it a prefix test.
    EXPECT_EQ(parsed.error().reason.rfind("invalid address: ", 0), 0u)
        << address << ": " << parsed.error().reason;
  }
}

}  // namespace
}  // namespace kdb::url
