#pragma once
// The server address of the gRPC side: the scheme, host and port of "scheme://host[:port]", from
// which the channel's "host:port" target is made.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kdb::url {

struct ServerAddress {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  uint16_t port = 0;   // the scheme's default when the address gives none
  bool tls = false;    // "https"
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; failures are
// "invalid address: ..." (GenericFailure).
//
// Not through the URL parser: the target is the host and port as written, and that parser would
// accept and rewrite what a target must refuse ("h%41st" becomes "hast", "0x7f.1" becomes 127.0.0.1,
// tabs are dropped, "\" is read as "/").
Result<ServerAddress> parse_server_address(std::string_view address);

}  // namespace kdb::url
