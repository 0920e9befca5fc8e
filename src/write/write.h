#pragma once
// The URL of a write: endpoint choice, query pairs and parsing of the result.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/enums.h"
#include "common/result.h"
#include "url/url.h"

namespace kdb::write {

struct Precision {
  struct V2 {
    TimeUnitV2 unit;
  };
  struct V3 {
    TimeUnitV3 unit;
  };
  std::variant<V2, V3> value;
};

struct WriteOptions {
  std::optional<Precision> precision;
  std::optional<std::map<std::string, std::string>> headers;
  bool gzip = false;
  std::optional<bool> no_sync;
  std::optional<std::map<std::string, std::string>> default_tags;
};

// The options a write goes on with when the call gives none.
WriteOptions default_write_options();

// The "precision" pair's value.
std::string_view precision_value(const std::optional<Precision>& precision);

// Builds and parses the write URL. On a parse failure one line naming the failure goes to standard
// output and the result is GenericFailure "Error parsing URL".
Result<std::pair<url::Url, WriteOptions>> get_write_path(std::string_view address, std::string_view database,
                                                         std::optional<WriteOptions> options,
                                                         std::optional<std::string_view> org);

}  // namespace kdb::write
