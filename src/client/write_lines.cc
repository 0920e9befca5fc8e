#include "client/write_lines.h"

#include "http/headers.h"

namespace kdb::client {

Result<void> write_outcome(Result<long> status) {
  if (!status.ok()) return std::move(status).error();
  long code = status.value();
  if (code == 200 || code == 204) return {};
  if (code == 401) return generic_failure("Unauthorized");
  return generic_failure("Unknown");
}

void write_lines(WriteRequest request, std::function<void(Result<void>)> done) {
  auto url =
      write::get_write_path(request.address, request.database, std::move(request.options),
                            request.org ? std::optional<std::string_view>(*request.org) : std::nullopt);
  if (!url.ok()) return done(std::move(url).error());
  auto& [target, options] = url.value();
  http::HeaderMap extra;
  if (options.headers) {
    auto headers = http::header_map_from(*options.headers);
    if (!headers.ok()) return;
    extra = std::move(headers).value();
  }
  auto http_client = std::move(request.http_client);  // this request's share
  http_client->post(
      target.href(), std::move(extra), std::move(request.body),
      [done = std::move(done), http_client](Result<long> status) { done(write_outcome(std::move(status))); });
}

}  // namespace kdb::client
