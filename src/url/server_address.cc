#include "url/server_address.h"

#include <arpa/inet.h>

#include "url/encode.h"

namespace kdb::url {

namespace {

using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

Error invalid_address(const std::string& cause) { return generic_failure("invalid address: " + cause); }

// RFC 3986's reg-name bytes, '%' included: the host is taken as written, never decoded.
bool is_reg_name_char(char c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%': return true;
    default: return false;
  }
}

// Bytes a URI may hold anywhere: unreserved, reserved and '%'.
bool is_uri_char(char c) {
  switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@': return true;
    default: return is_reg_name_char(c);
  }
}

}  // namespace

Result<ServerAddress> parse_server_address(std::string_view address) {
  for (char c : address)
    if (!is_uri_char(c)) return invalid_address("the address holds a character that a URI cannot hold");

  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(address[0]))
    return invalid_address("the address has no scheme");
  ServerAddress out;
  for (char c : address.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
      return invalid_address("the scheme is malformed");
    out.scheme.push_back(ascii_lower(c));
  }
  std::string_view rest = address.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return invalid_address("the address has no host");
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, port;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid_address("the IPv6 host is not closed by ']'");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid_address("unexpected text after the IPv6 host");
      port = after.substr(1);
    }
    unsigned char buf[16];
    if (inet_pton(AF_INET6, std::string(host).c_str(), buf) != 1)
      return invalid_address("the IPv6 host is malformed");
  } else {
    std::size_t pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    for (char c : host)
      if (!is_reg_name_char(c)) return invalid_address("the host is malformed");
  }
  if (host.empty()) return invalid_address("the address has no host");
  out.host = std::string(host);
  out.tls = out.scheme == "https";
  if (port.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    uint32_t value = 0;
    for (char c : port) {
      if (!is_ascii_digit(c)) return invalid_address("the port is not a number");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return invalid_address("the port is out of range");
    }
    out.port = static_cast<uint16_t>(value);
  }
  return out;
}

}  // namespace kdb::url
