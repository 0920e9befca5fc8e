#pragma once
// WHATWG URL parsing (absolute URLs, no base) and application/x-www-form-urlencoded query building.
//
// A parsed URL is kept as its serialized form (href) plus the offsets of its components, so reading
// a component is a substring and appending query pairs is one insertion.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kdb::url {

enum class ParseError {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

const char* parse_error_name(ParseError error) noexcept;

// Inputs (and serializations) longer than this are refused with Overflow.
inline constexpr std::uint64_t kMaxLength = 0xFFFFFFFFull;

using QueryPair = std::pair<std::string_view, std::string_view>;

class Url {
 public:
  const std::string& href() const noexcept { return href_; }
  // Without the trailing ':'.
  std::string_view scheme() const noexcept { return view(0, scheme_end_); }
  std::string_view username() const noexcept { return view(username_start_, username_end_); }
  std::string_view password() const noexcept { return view(password_start_, password_end_); }
  bool has_host() const noexcept { return has_host_; }
  // The serialized host (IPv6 in brackets); empty when there is none.
  std::string_view host() const noexcept { return view(host_start_, host_end_); }
  // Absent when the URL has none or it is the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  std::string_view path() const noexcept { return view(path_start_, path_end()); }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Without the leading '?' / '#'.
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;

 private:
  friend class Parser;
  friend void append_query_pairs(Url&, std::span<const QueryPair>);

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::string_view view(std::size_t b, std::size_t e) const noexcept {
    return std::string_view(href_).substr(b, e - b);
  }
  std::size_t path_end() const noexcept {
    return query_start_ != npos ? query_start_ : fragment_start_ != npos ? fragment_start_ : href_.size();
  }

  std::string href_;
  std::size_t scheme_end_ = 0;
  std::size_t username_start_ = 0, username_end_ = 0;
  std::size_t password_start_ = 0, password_end_ = 0;
  std::size_t host_start_ = 0, host_end_ = 0;
  std::size_t path_start_ = 0;
  std::size_t query_start_ = npos;     // index of '?'
  std::size_t fragment_start_ = npos;  // index of '#'
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool opaque_path_ = false;
};

using ParseResult = std::variant<Url, ParseError>;

// The basic URL parser without a base URL. Never throws.
ParseResult parse(std::string_view input) noexcept;

// Appends the form-encoded pairs to the URL's query: they become the query when there is none,
// follow an empty one directly and a non-empty one after '&'. A fragment stays last.
void append_query_pairs(Url& url, std::span<const QueryPair> pairs);

// application/x-www-form-urlencoded serialization of the pairs ("k=v&k2=v2").
std::string form_urlencode(std::span<const QueryPair> pairs);
// Appends the form-urlencoded form of one key or value.
void form_urlencode_append(std::string& out, std::string_view text);

}  // namespace kdb::url
