#pragma once
// Percent-encode sets of the URL parser and the helpers that apply them to bytes.

#include <array>
#include <string>
#include <string_view>

namespace kdb::url::detail {

using EncodeSet = std::array<bool, 256>;

// C0 controls and everything above '~' (so every byte of a multi-byte UTF-8 sequence), plus `extra`.
constexpr EncodeSet c0_set_plus(std::string_view extra) {
  EncodeSet s{};
  for (int c = 0; c < 256; ++c) s[c] = c < 0x20 || c > 0x7E;
  for (char c : extra) s[static_cast<unsigned char>(c)] = true;
  return s;
}

inline constexpr EncodeSet kC0ControlSet = c0_set_plus("");
inline constexpr EncodeSet kFragmentSet = c0_set_plus(" \"<>`");
inline constexpr EncodeSet kQuerySet = c0_set_plus(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = c0_set_plus(" \"#<>'");
inline constexpr EncodeSet kPathSet = c0_set_plus(" \"#<>?^`{}");
inline constexpr EncodeSet kUserinfoSet = c0_set_plus(" \"#<>?`{}/:;=@[\\]^|");

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void append_percent_byte(std::string& out, unsigned char c) {
  const char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
  out.append(esc, 3);
}

inline void append_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
  std::size_t run = 0;  // start of the current run of bytes that stand as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (set[c]) {
      out.append(text.data() + run, i - run);
      append_percent_byte(out, c);
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace kdb::url::detail
