#pragma once
// A script's `write`, below the binding: the write URL, the extra headers, one POST and what its
// status means for the caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "http/http_client.h"
#include "write/write.h"

namespace kdb::client {

struct WriteRequest {
  // The call's own copy and share: the client record may be released while the write runs (its
  // environment going away takes the record with it, reference on `this` or not).
  std::string address;
  std::shared_ptr<http::HttpClient> http_client;
  std::string body;  // the lines joined with "\n", sent unchanged
  std::string database;
  std::optional<write::WriteOptions> options;
  std::optional<std::string> org;
};

// The server's answer as the write's outcome: 200 and 204 succeed, 401 is "Unauthorized", any other
// status "Unknown"; a failed request keeps its own error.
Result<void> write_outcome(Result<long> status);

// Builds the URL and posts the body; `done` gets the outcome once the server has answered. An
// invalid extra header ends the write before anything is sent: `done` is dropped uncalled, and the
// binding's settler then rejects the promise as a write that ended without a result.
void write_lines(WriteRequest request, std::function<void(Result<void>)> done);

}  // namespace kdb::client
