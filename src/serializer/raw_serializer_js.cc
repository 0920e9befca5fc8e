#include "napi/stream.h"
#include "query/result_task.h"
#include "serializer/raw_serializer.h"
#include "serializer/serializers_js.h"

namespace kdb::serializer {

namespace {

// A Node Buffer that takes over the chunk's memory; a copy only where the host refuses external buffers.
Result<napi_value> chunk_to_js(napi_env env, IpcChunk&& chunk) {
  size_t size = 0, capacity = 0;
  uint8_t* data = chunk.release(size, capacity);
  napi_value buffer;
  napi_status s = napi_create_external_buffer(
      env, size, data, [](napi_env, void* p, void*) { IpcChunk::free_released(p); }, nullptr, &buffer);
  if (s == napi_ok) return buffer;
  if (s == napi_no_external_buffers_allowed) {
    void* copy;
    s = napi_create_buffer_copy(env, size, data, &copy, &buffer);
    IpcChunk::free_released(data);
    if (s == napi_ok) return buffer;
  } else {
    IpcChunk::free_released(data);
  }
  return napi::host_error(s, "Failed to create a Buffer");
}

}  // namespace

Result<napi_value> run_raw_query(napi_env env, const flight::FlightClient& flight, std::string ticket) {
  auto open = TRY(query::fetch_query_stream<IpcChunk>(flight, std::move(ticket), raw_query_task));
  return napi::make_channel_stream<IpcChunk>(env, std::move(open.receiver), chunk_to_js,
                                             [call = std::move(open.call)] { call.cancel(); });
}

}  // namespace kdb::serializer
