#include "url/host.h"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "url/encode.h"

namespace kdb::url::detail {
namespace {

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- IPv6 ----------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_ascii_digit(in[p])) return std::nullopt;
        while (p < n && is_ascii_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    char buf[5];
    int len = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (a[i] >> shift) & 15;
      if (d != 0 || started || shift == 0) {
        buf[len++] = "0123456789abcdef"[d];
        started = true;
      }
    }
    out.append(buf, len);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ---- IPv4 ----------------------------------------------------------------------------------

// Values saturate well above 2^32 so that huge parts still compare as too large.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  if (in.empty()) return false;
  std::size_t end = in.size();
  if (in[end - 1] == '.') --end;
  const std::size_t dot = in.rfind('.', end == 0 ? 0 : end - 1);
  const std::size_t begin = (dot == std::string_view::npos || dot >= end) ? 0 : dot + 1;
  const std::string_view last = in.substr(begin, end - begin);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  if (!in.empty() && in.back() == '.' && in.size() > 1) in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = in.find('.', start);
    const std::string_view part =
        in.substr(start, dot == std::string_view::npos ? in.size() - start : dot - start);
    if (count == 4) return std::nullopt;
    auto value = parse_ipv4_number(part);
    if (!value) return std::nullopt;
    numbers[count++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::uint32_t v, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    out.append(std::to_string((v >> (8 * i)) & 0xFF));
    if (i) out.push_back('.');
  }
}

// ---- domains -------------------------------------------------------------------------------

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// UTS #46 ToASCII of one label that is not plain ASCII (or is an A-label), non-transitional.
bool label_to_ascii(std::string_view label, std::string& out) {
  std::string z(label);  // libidn2 wants a terminated string
  for (char& c : z) c = ascii_lower(c);
  char* result = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(z.c_str()),
                                reinterpret_cast<std::uint8_t**>(&result), IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> owned(result, &idn2_free);
  if (rc != IDN2_OK || result == nullptr) return false;
  out.append(result);
  return true;
}

// Domain to ASCII: plain ASCII labels are only lower-cased; the others go through IDNA.
std::optional<ParseError> domain_to_ascii(std::string_view domain, std::string& out) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
    const std::string_view label = domain.substr(start, end - start);
    bool ascii = true;
    for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && !starts_with_xn(label)) {
      for (char c : label) out.push_back(ascii_lower(c));
    } else if (!label_to_ascii(label, out)) {
      return ParseError::IdnaError;
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ParseError> parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return ParseError::InvalidIpv6Address;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return ParseError::InvalidIpv6Address;
    serialize_ipv6(*address, out);
    return std::nullopt;
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return ParseError::InvalidDomainCharacter;
    }
    append_encoded(out, input, kC0ControlSet);
    return std::nullopt;
  }

  // The common case: lower-case ASCII with no escapes and no A-labels needs no copies.
  bool plain = !input.empty();
  for (char c : input) {
    const auto b = static_cast<unsigned char>(c);
    plain = plain && b < 0x80 && b != '%' && !(c >= 'A' && c <= 'Z') && !is_forbidden_domain_byte(b);
  }
  if (plain && input.find("xn--") == std::string_view::npos && !ends_in_a_number(input)) {
    out.append(input);
    return std::nullopt;
  }

  std::string domain;
  domain.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      domain.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      domain.push_back(input[i]);
    }
  }
  // ASCII characters a domain may not hold are refused before IDNA sees them, so the failure is
  // named for what it is.
  for (char c : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return ParseError::InvalidDomainCharacter;
  }
  std::string ascii;
  ascii.reserve(domain.size());
  if (auto err = domain_to_ascii(domain, ascii)) return err;
  if (ascii.empty()) return ParseError::EmptyHost;
  for (char c : ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return ParseError::InvalidDomainCharacter;
  }
  if (ends_in_a_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return ParseError::InvalidIpv4Address;
    serialize_ipv4(*v4, out);
    return std::nullopt;
  }
  out.append(ascii);
  return std::nullopt;
}

}  // namespace kdb::url::detail
