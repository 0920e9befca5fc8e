// Parses arbitrary bytes as a URL. A parsed URL must parse again to the same href, and appending
// query pairs must keep its components readable.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = kdb::url::parse(input);
  auto* url = std::get_if<kdb::url::Url>(&first);
  if (url == nullptr) return 0;

  auto again = kdb::url::parse(url->href());
  auto* reparsed = std::get_if<kdb::url::Url>(&again);
  if (reparsed == nullptr || reparsed->href() != url->href()) __builtin_trap();

  const kdb::url::QueryPair pairs[] = {{"db", input.substr(0, 8)}, {"precision", "ns"}};
  kdb::url::append_query_pairs(*url, pairs);
  volatile std::size_t sink = url->scheme().size() + url->username().size() + url->password().size() +
                              url->host().size() + url->path().size() + url->query().value_or("").size() +
                              url->fragment().value_or("").size();
  (void)sink;
  return 0;
}
