#include "http/headers.h"

#include <cstdio>

namespace kdb::http {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Offset of the first byte the header-value rule refuses, or npos.
std::size_t first_refused_byte(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7F) return i;
  }
  return std::string_view::npos;
}

std::string describe(std::string_view value, std::size_t at) {
  char text[64];
  std::snprintf(text, sizeof text, "byte 0x%02X at offset %zu", static_cast<unsigned char>(value[at]), at);
  return text;
}

}  // namespace

Result<void> check_header_value(std::string_view value) {
  std::size_t at = first_refused_byte(value);
  if (at == std::string_view::npos) return {};
  return generic_failure(describe(value, at) + " cannot stand in a header value");
}

Result<void> check_token(std::string_view token) {
  std::size_t at = first_refused_byte(token);
  if (at == std::string_view::npos) return {};
  return generic_failure("invalid token: " + describe(token, at) + " cannot stand in a header value");
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

Result<HeaderMap> header_map_from(const std::map<std::string, std::string>& headers) {
  HeaderMap out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    if (!is_header_name(name)) return generic_failure("invalid header name");
    for (char c : value) {
      unsigned char b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7F) return generic_failure("invalid header value");
    }
    std::string lowered(name);
    for (char& c : lowered) c = lower(c);
    out.emplace_back(std::move(lowered), value);
  }
  return out;
}

}  // namespace kdb::http
