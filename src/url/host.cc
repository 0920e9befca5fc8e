#include "url/host.h"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>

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
    case '|': return true;
    default: return false;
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

// UTS #46 with the URL Standard's options: CheckBidi and CheckJoiners on, nontransitional;
// UseSTD3ASCIIRules off (no flag). ICU always reports hyphen and DNS length findings, and the
// Standard turns CheckHyphens and VerifyDnsLength off, so those bits are not failures here.
constexpr std::uint32_t kIdnaOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
// Room for the longest output ICU may produce from an input this long (A-labels grow).
constexpr std::size_t kMaxIdnaInput = INT32_MAX / 8;

// ICU's UTS #46 object is immutable once opened and may be shared by all threads. It lives for
// the process: URL parsing may run on any thread until exit.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(kIdnaOptions, &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

using IdnaCall = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Runs one ICU UTF-8 conversion into `out`; false when ICU reports a failure that counts.
bool run_idna(IdnaCall call, std::string_view in, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || in.size() > kMaxIdnaInput) return false;
  out.resize(in.size() * 4 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = call(idna, in.data(), static_cast<int32_t>(in.size()), out.data(),
                           static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status) || n < 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return (info.errors & ~kIgnoredIdnaErrors) == 0;
  }
  return false;
}

// UTS #46 (since Unicode 15.1) refuses an A-label whose decoded form is empty, pure ASCII, or
// itself begins with "xn--" when CheckHyphens is off; ICU 72 predates that rule.
bool a_labels_valid(std::string_view ascii) {
  std::size_t start = 0;
  std::string unicode;
  while (true) {
    const std::size_t dot = ascii.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? ascii.size() : dot;
    const std::string_view label = ascii.substr(start, end - start);
    if (starts_with_xn(label)) {
      if (!run_idna(&uidna_labelToUnicodeUTF8, label, unicode)) return false;
      bool non_ascii = false;
      for (char c : unicode) non_ascii = non_ascii || static_cast<unsigned char>(c) >= 0x80;
      if (!non_ascii || starts_with_xn(unicode)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Domain to ASCII, not strict. An ASCII domain without an A-label only needs lower-casing;
// anything else goes through UTS #46 as a whole, since the Bidi rule looks at every label once one
// of them is right-to-left. Ill-formed UTF-8 reaches ICU as U+FFFD, which it refuses.
std::optional<ParseError> domain_to_ascii(std::string_view domain, std::string& out) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool a_label = false;
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t dot = domain.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
    a_label = a_label || starts_with_xn(domain.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (ascii && !a_label) {
    for (char c : domain) out.push_back(ascii_lower(c));
    return std::nullopt;
  }
  if (domain.size() > kMaxIdnaInput) return ParseError::Overflow;
  if (!run_idna(&uidna_nameToASCII_UTF8, domain, out) || !a_labels_valid(out)) return ParseError::IdnaError;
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
