#pragma once
// The HTTP client of the write path: libcurl's multi interface driven by one I/O thread of its own,
// so any number of requests run at once over a shared pool of reused connections.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"
#include "http/headers.h"

namespace kdb::http {

// Called exactly once with the final status code, or Error{Cancelled, ""} when no response
// arrived (refused, host not found, TLS failure, closed, unsupported scheme, too many redirects).
using PostDone = std::function<void(Result<long>)>;

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // `default_headers` go with every request that does not carry a header of the same name.
  static Result<std::shared_ptr<HttpClient>> create(HeaderMap default_headers);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // POSTs `body` unchanged; the response body is discarded. `done` runs on the I/O thread with no
  // lock held (or inline, when the request cannot be submitted). The request holds a share of the
  // client until `done` has returned. `extra_headers` come from header_map_from (already checked);
  // each replaces the default header of the same name.
  void post(std::string url, HeaderMap extra_headers, std::string body, PostDone done);

  // Ends every request at once (each `done` gets Cancelled), stops the I/O thread and joins it.
  // Later posts complete with Cancelled at once. For an environment that goes away; idempotent.
  void shutdown();

  struct Loop;

 private:
  explicit HttpClient(std::shared_ptr<Loop> loop);

  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

// The write path's client: "authorization: Token <token>" and "content-type: text/plain;
// charset=utf-8" as default headers. A token that cannot stand in a header value fails with
// "invalid token: ...".
Result<std::shared_ptr<HttpClient>> build_http_client(std::string token);

}  // namespace kdb::http
