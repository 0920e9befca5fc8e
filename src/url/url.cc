#include "url/url.h"

#include <cstdint>
#include <exception>

#include "url/encode.h"
#include "url/host.h"

namespace kdb::url {

using detail::append_encoded;
using detail::ascii_lower;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

const char* parse_error_name(ParseError error) noexcept {
  switch (error) {
    case ParseError::EmptyHost: return "EmptyHost";
    case ParseError::IdnaError: return "IdnaError";
    case ParseError::InvalidPort: return "InvalidPort";
    case ParseError::InvalidIpv4Address: return "InvalidIpv4Address";
    case ParseError::InvalidIpv6Address: return "InvalidIpv6Address";
    case ParseError::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case ParseError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "RelativeUrlWithCannotBeABaseBase";
    case ParseError::SetHostOnCannotBeABaseUrl: return "SetHostOnCannotBeABaseUrl";
    case ParseError::Overflow: return "Overflow";
  }
  return "Unknown";
}

std::optional<std::string_view> Url::query() const noexcept {
  if (query_start_ == npos) return std::nullopt;
  const std::size_t end = fragment_start_ != npos ? fragment_start_ : href_.size();
  return view(query_start_ + 1, end);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (fragment_start_ == npos) return std::nullopt;
  return view(fragment_start_ + 1, href_.size());
}

namespace {

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Default port of a special scheme; -1 for file; nullopt when the scheme is not special.
std::optional<int> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return std::nullopt;
}

}  // namespace

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s), n_(s.size()) {}

  ParseResult run() {
    if (auto err = parse_all()) return *err;
    if (static_cast<std::uint64_t>(out().size()) > kMaxLength) return ParseError::Overflow;
    return std::move(url_);
  }

 private:
  std::string& out() { return url_.href_; }
  int at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(s_[i]) : -1; }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }

  std::optional<ParseError> parse_all() {
    std::string& o = out();
    // Room for the query pairs a write appends (n_ is at most kMaxLength, far below SIZE_MAX - 64
    // on 64-bit; on 32-bit the guard keeps the sum from wrapping).
    o.reserve(n_ <= SIZE_MAX - 64 ? n_ + 64 : n_);
    // Scheme.
    if (n_ == 0 || !is_ascii_alpha(s_[0])) return ParseError::RelativeUrlWithoutBase;
    std::size_t p = 0;
    while (p < n_ &&
           (is_ascii_alpha(s_[p]) || is_ascii_digit(s_[p]) || s_[p] == '+' || s_[p] == '-' || s_[p] == '.')) {
      o.push_back(ascii_lower(s_[p]));
      ++p;
    }
    if (at(p) != ':') return ParseError::RelativeUrlWithoutBase;
    url_.scheme_end_ = o.size();
    o.push_back(':');
    ++p;
    const auto default_port = special_default_port(o.substr(0, url_.scheme_end_));
    special_ = default_port.has_value();
    file_ = default_port == -1;
    default_port_ = default_port.value_or(-1);

    if (file_) return parse_file(p);
    if (special_) {
      while (p < n_ && (s_[p] == '/' || s_[p] == '\\')) ++p;
      return parse_authority(p);
    }
    if (at(p) == '/') {
      if (at(p + 1) == '/') return parse_authority(p + 2);
      url_.path_start_ = o.size();
      return parse_path(p + 1, {});
    }
    return parse_opaque_path(p);
  }

  void set_empty_credentials() {
    const std::size_t pos = out().size();
    url_.username_start_ = url_.username_end_ = url_.password_start_ = url_.password_end_ = pos;
  }

  std::optional<ParseError> parse_authority(std::size_t p) {
    std::string& o = out();
    std::size_t end = p;
    while (end < n_ && s_[end] != '/' && s_[end] != '?' && s_[end] != '#' && !(special_ && s_[end] == '\\'))
      ++end;
    const std::string_view authority = s_.substr(p, end - p);
    const std::size_t at_sign = authority.rfind('@');
    o.append("//");
    set_empty_credentials();
    std::string_view host_port = authority;
    if (at_sign != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at_sign);
      host_port = authority.substr(at_sign + 1);
      if (host_port.empty()) return ParseError::EmptyHost;
      const std::size_t colon = userinfo.find(':');
      const std::string_view user = userinfo.substr(0, colon);
      const std::string_view pass =
          colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
      append_encoded(o, user, detail::kUserinfoSet);
      url_.username_end_ = url_.password_start_ = url_.password_end_ = o.size();
      if (!pass.empty()) {
        o.push_back(':');
        url_.password_start_ = o.size();
        append_encoded(o, pass, detail::kUserinfoSet);
        url_.password_end_ = o.size();
      }
      if (url_.username_end_ != url_.username_start_ || !pass.empty()) o.push_back('@');
    }
    // Host, then port after a ':' outside brackets.
    std::size_t q = 0;
    bool inside_brackets = false;
    while (q < host_port.size()) {
      const char c = host_port[q];
      if (c == ':' && !inside_brackets) break;
      if (c == '[') inside_brackets = true;
      if (c == ']') inside_brackets = false;
      ++q;
    }
    const std::string_view host = host_port.substr(0, q);
    const bool has_port_text = q < host_port.size();
    if (host.empty() && (special_ || has_port_text)) return ParseError::EmptyHost;
    url_.host_start_ = o.size();
    if (auto err = detail::parse_host(host, special_, o)) return err;
    url_.host_end_ = o.size();
    url_.has_host_ = true;
    if (has_port_text) {
      const std::string_view digits = host_port.substr(q + 1);
      std::uint32_t port = 0;
      for (char c : digits) {
        if (!is_ascii_digit(c)) return ParseError::InvalidPort;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return ParseError::InvalidPort;
      }
      if (!digits.empty() && static_cast<int>(port) != default_port_) {
        url_.port_ = static_cast<std::uint16_t>(port);
        o.push_back(':');
        o.append(std::to_string(port));
      }
    }
    return parse_path_start(end);
  }

  std::optional<ParseError> parse_path_start(std::size_t p) {
    url_.path_start_ = out().size();
    if (special_) {
      if (is_slash(at(p))) ++p;
      return parse_path(p, {});
    }
    if (p >= n_) return std::nullopt;
    if (s_[p] == '?') return parse_query(p);
    if (s_[p] == '#') return parse_fragment(p);
    if (s_[p] == '/') ++p;
    return parse_path(p, {});
  }

  std::optional<ParseError> parse_file(std::size_t p) {
    std::string& o = out();
    o.append("//");
    set_empty_credentials();
    url_.has_host_ = true;
    url_.host_start_ = url_.host_end_ = o.size();
    if (at(p) == '/' || at(p) == '\\') {
      ++p;
      if (at(p) == '/' || at(p) == '\\') {
        ++p;
        std::size_t end = p;
        while (end < n_ && s_[end] != '/' && s_[end] != '\\' && s_[end] != '?' && s_[end] != '#') ++end;
        const std::string_view buffer = s_.substr(p, end - p);
        if (is_windows_drive_letter(buffer)) {
          // A drive letter where the host would be belongs to the path.
          url_.path_start_ = o.size();
          return parse_path(end, buffer);
        }
        if (!buffer.empty()) {
          if (auto err = detail::parse_host(buffer, true, o)) return err;
          if (std::string_view(o).substr(url_.host_start_) == "localhost") o.resize(url_.host_start_);
          url_.host_end_ = o.size();
        }
        return parse_path_start(end);
      }
    }
    url_.path_start_ = o.size();
    return parse_path(p, {});
  }

  // Path segments, written as "/segment" each; `prefill` starts the first segment.
  std::optional<ParseError> parse_path(std::size_t p, std::string_view prefill) {
    std::string& o = out();
    std::size_t seg_start = o.size();
    o.push_back('/');
    o.append(prefill);
    while (true) {
      const int c = at(p);
      if (c == -1 || is_slash(c) || c == '?' || c == '#') {
        const std::string_view seg = std::string_view(o).substr(seg_start + 1);
        const bool slash = is_slash(c);
        if (is_double_dot(seg)) {
          o.resize(seg_start);
          shorten_path();
          if (!slash) o.push_back('/');
        } else if (is_single_dot(seg)) {
          o.resize(seg_start);
          if (!slash) o.push_back('/');
        } else if (file_ && seg_start == url_.path_start_ && is_windows_drive_letter(seg)) {
          o[seg_start + 2] = ':';
        }
        if (!slash) break;
        ++p;
        seg_start = o.size();
        o.push_back('/');
        continue;
      }
      // The bytes up to the next terminator or byte to encode go in one append.
      const std::size_t run = p;
      while (p < n_) {
        const auto b = static_cast<unsigned char>(s_[p]);
        if (detail::kPathSet[b] || b == '/' || (special_ && b == '\\')) break;
        ++p;
      }
      o.append(s_.data() + run, p - run);
      if (p < n_ && run == p) {
        detail::append_percent_byte(o, static_cast<unsigned char>(s_[p]));
        ++p;
      }
    }
    // A path that starts with an empty segment on a URL without a host would read as a host.
    if (!url_.has_host_ && o.size() - url_.path_start_ > 1 && o[url_.path_start_] == '/' &&
        o[url_.path_start_ + 1] == '/') {
      o.insert(url_.path_start_, "/.");
      url_.path_start_ += 2;
    }
    if (at(p) == '?') return parse_query(p);
    if (at(p) == '#') return parse_fragment(p);
    return std::nullopt;
  }

  void shorten_path() {
    std::string& o = out();
    const std::string_view path = std::string_view(o).substr(url_.path_start_);
    if (path.empty()) return;
    if (file_ && path.size() == 3 && is_normalized_windows_drive_letter(path.substr(1))) return;
    o.resize(url_.path_start_ + path.rfind('/'));
  }

  std::optional<ParseError> parse_opaque_path(std::size_t p) {
    std::string& o = out();
    url_.opaque_path_ = true;
    url_.path_start_ = o.size();
    std::size_t end = p;
    while (end < n_ && s_[end] != '?' && s_[end] != '#') ++end;
    // A space right before the query or fragment is written "%20": left raw, it would become a
    // trailing space once they are gone, which parsing strips, so the path would not round-trip.
    const bool space_last = end < n_ && end > p && s_[end - 1] == ' ';
    append_encoded(o, s_.substr(p, end - p - (space_last ? 1 : 0)), detail::kC0ControlSet);
    if (space_last) o += "%20";
    if (at(end) == '?') return parse_query(end);
    if (at(end) == '#') return parse_fragment(end);
    return std::nullopt;
  }

  std::optional<ParseError> parse_query(std::size_t p) {
    std::string& o = out();
    url_.query_start_ = o.size();
    o.push_back('?');
    std::size_t end = p + 1;
    while (end < n_ && s_[end] != '#') ++end;
    append_encoded(o, s_.substr(p + 1, end - p - 1), special_ ? detail::kSpecialQuerySet : detail::kQuerySet);
    if (end < n_) return parse_fragment(end);
    return std::nullopt;
  }

  std::optional<ParseError> parse_fragment(std::size_t p) {
    std::string& o = out();
    url_.fragment_start_ = o.size();
    o.push_back('#');
    append_encoded(o, s_.substr(p + 1), detail::kFragmentSet);
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t n_;
  Url url_;
  bool special_ = false;
  bool file_ = false;
  int default_port_ = -1;
};

ParseResult parse(std::string_view input) noexcept {
  try {
    if (static_cast<std::uint64_t>(input.size()) > kMaxLength) return ParseError::Overflow;
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string cleaned;
    bool has_tab_or_newline = false;
    for (char c : input) has_tab_or_newline |= (c == '\t' || c == '\n' || c == '\r');
    if (has_tab_or_newline) {
      cleaned.reserve(input.size());
      for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
      }
      input = cleaned;
    }
    return Parser(input).run();
  } catch (const std::exception&) {
    // Only allocation can throw here: the text is larger than we can hold.
    return ParseError::Overflow;
  }
}

void form_urlencode_append(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') continue;
    out.append(text.data() + run, i - run);
    if (c == ' ') {
      out.push_back('+');
    } else {
      detail::append_percent_byte(out, static_cast<unsigned char>(c));
    }
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string form_urlencode(std::span<const QueryPair> pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    form_urlencode_append(out, pairs[i].first);
    out.push_back('=');
    form_urlencode_append(out, pairs[i].second);
  }
  return out;
}

void append_query_pairs(Url& url, std::span<const QueryPair> pairs) {
  if (pairs.empty()) return;
  const bool has_fragment = url.fragment_start_ != Url::npos;
  const std::size_t insert_at = has_fragment ? url.fragment_start_ : url.href_.size();
  // Without a fragment the pairs go straight onto the end of href; with one they are built aside
  // and inserted in front of it.
  std::string aside;
  std::string& out = has_fragment ? aside : url.href_;
  if (url.query_start_ == Url::npos) {
    out.push_back('?');
  } else if (insert_at > url.query_start_ + 1) {
    out.push_back('&');
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    form_urlencode_append(out, pairs[i].first);
    out.push_back('=');
    form_urlencode_append(out, pairs[i].second);
  }
  if (has_fragment) {
    url.href_.insert(insert_at, aside);
    url.fragment_start_ += aside.size();
  }
  if (url.query_start_ == Url::npos) url.query_start_ = insert_at;
}

}  // namespace kdb::url
