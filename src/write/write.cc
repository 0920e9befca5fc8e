#include "write/write.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>

namespace kdb::write {

WriteOptions default_write_options() {
  WriteOptions options;
  options.precision = Precision{Precision::V3{TimeUnitV3::Nanosecond}};
  options.gzip = true;
  options.no_sync = true;
  return options;
}

std::string_view precision_value(const std::optional<Precision>& precision) {
  if (!precision) return time_unit_v3_value(TimeUnitV3::Nanosecond);
  if (const auto* v2 = std::get_if<Precision::V2>(&precision->value)) return time_unit_v2_value(v2->unit);
  return time_unit_v3_value(std::get<Precision::V3>(precision->value).unit);
}

namespace {

// One write(2) per line, so lines of concurrent writes never interleave.
void print_parse_failure(url::ParseError error) {
  std::string line = "Error occurred in get_write_path: ";
  line += url::parse_error_name(error);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Error parse_failure(url::ParseError error) {
  print_parse_failure(error);
  return generic_failure("Error parsing URL");
}

}  // namespace

Result<std::pair<url::Url, WriteOptions>> get_write_path(std::string_view address, std::string_view database,
                                                         std::optional<WriteOptions> options,
                                                         std::optional<std::string_view> org) {
  WriteOptions opts = options ? std::move(*options) : default_write_options();
  const bool no_sync = opts.no_sync.value_or(false);
  const std::string_view path = no_sync ? "/api/v3/write_lp" : "/api/v2/write";

  // The joined text is refused before it is built when it could not be parsed anyway.
  if (static_cast<std::uint64_t>(address.size()) > url::kMaxLength - path.size()) {
    return parse_failure(url::ParseError::Overflow);
  }
  std::string text;
  text.reserve(address.size() + path.size());
  text.append(address);
  text.append(path);

  auto parsed = url::parse(text);
  if (const auto* error = std::get_if<url::ParseError>(&parsed)) return parse_failure(*error);
  url::Url result = std::move(std::get<url::Url>(parsed));

  std::array<url::QueryPair, 3> pairs{{
      {no_sync ? "db" : "bucket", database},
      {"precision", precision_value(opts.precision)},
      {"org", org.value_or(std::string_view())},
  }};
  try {
    url::append_query_pairs(result, std::span<const url::QueryPair>(pairs.data(), org ? 3 : 2));
  } catch (const std::exception&) {
    // Only a query too large to allocate gets here.
    return parse_failure(url::ParseError::Overflow);
  }
  return std::pair<url::Url, WriteOptions>(std::move(result), std::move(opts));
}

}  // namespace kdb::write
