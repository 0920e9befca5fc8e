// Test-only: parses one address per stdin line (a JSON string literal) and prints one JSON object
// per line, {"href": "..."} or {"error": "Name"}, for the differential test against Node's URL.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <variant>

#include "url/url.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool read_u16(const std::string& s, std::size_t& i, std::uint32_t& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  i += 4;
  return true;
}

// Decodes a JSON string literal; lone surrogates become U+FFFD as they do in a JavaScript URL.
bool decode_json_string(const std::string& s, std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && s[i] != '"') ++i;
  if (i++ >= s.size()) return false;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= s.size()) return false;
    const char e = s[i++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        std::uint32_t v;
        if (!read_u16(s, i, v)) return false;
        if (v >= 0xD800 && v < 0xDC00) {
          std::size_t j = i;
          std::uint32_t lo;
          if (j + 1 < s.size() && s[j] == '\\' && s[j + 1] == 'u' && (j += 2, read_u16(s, j, lo)) &&
              lo >= 0xDC00 && lo < 0xE000) {
            i = j;
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            v = 0xFFFD;
          }
        } else if (v >= 0xDC00 && v < 0xE000) {
          v = 0xFFFD;
        }
        put_utf8(out, v);
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return false;
}

void put_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string input;
    std::string out;
    if (!decode_json_string(line, input)) {
      out = "{\"error\":\"BadInput\"}";
    } else {
      auto r = kdb::url::parse(input);
      if (auto* u = std::get_if<kdb::url::Url>(&r)) {
        out = "{\"href\":";
        put_json_string(out, u->href());
        out += "}";
      } else {
        out = "{\"error\":\"";
        out += kdb::url::parse_error_name(std::get<kdb::url::ParseError>(r));
        out += "\"}";
      }
    }
    std::cout << out << '\n';
  }
  return 0;
}
