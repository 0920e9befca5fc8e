#pragma once
// Header names and values as they may go on the wire, and the header list of one request.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kdb::http {

// Ordered (name, value) pairs. Names are kept in lower case; two entries may share a name.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// A header value may hold a tab or any byte from 0x20 to 0xFF except 0x7F.
Result<void> check_header_value(std::string_view value);

// The token goes into "Token <token>" (HTTP) and "Bearer <token>" (Flight metadata), so it must pass
// the header-value rule. The message never shows the token: it is a secret.
Result<void> check_token(std::string_view token);

// A field name is an RFC 9110 token.
bool is_header_name(std::string_view name);

// Builds the extra headers of a request: names must be tokens (lower-cased here), values must not
// hold bytes 0-8, 10-31 or 127.
Result<HeaderMap> header_map_from(const std::map<std::string, std::string>& headers);

// ASCII case-insensitive equality of header names.
bool same_header_name(std::string_view a, std::string_view b);

}  // namespace kdb::http
