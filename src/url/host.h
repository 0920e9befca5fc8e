#pragma once
// Host parsing of the URL parser: domains (through IDNA), IPv4, IPv6 and opaque hosts.

#include <optional>
#include <string>
#include <string_view>

#include "url/url.h"

namespace kdb::url::detail {

// Parses `input` (the raw host text of the URL) and appends its serialization to `out`.
// `special` selects domain/IPv4 parsing; otherwise the host is opaque.
std::optional<ParseError> parse_host(std::string_view input, bool special, std::string& out);

}  // namespace kdb::url::detail
