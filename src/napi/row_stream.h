#pragma once
// A web ReadableStream of rows whose `pull` is JavaScript, compiled once per environment. It asks
// the native `take` for rows in bulk (a grant of n rows, or the next batch's row builder) and builds
// each row itself, so delivering a row calls no native code. Scripts see a source with `pull` and
// `cancel`; cancelling, collecting the stream or the environment going away releases the source.

#include <functional>
#include <memory>

#include "napi/napi.h"

namespace kdb::napi {

class RowSource {
 public:
  enum class Take { Grant, Builder, Empty, End, Failed };
  virtual ~RowSource() = default;
  // Grant: *count (> 0) more rows of the current builder may be built; rows granted earlier have
  // all been built. Builder: *value is the row builder of the next batch (a function of the row
  // index). Failed: *error holds the failure.
  virtual Take take(napi_env env, uint32_t* count, napi_value* value, Error* error) = 0;
  // One-shot waker: something other than Empty is available. May be called from any thread.
  virtual void on_ready(std::function<void()> waker) = 0;
};

// Builds `new ReadableStream({pull})` from the host's global ReadableStream, read anew at each call.
Result<napi_value> make_row_stream(napi_env env, std::unique_ptr<RowSource> source);

}  // namespace kdb::napi
