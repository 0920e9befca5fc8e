#pragma once
// Arrow Flight DoGet over gRPC's callback API: one read reactor per call. Flow control is ours: the
// reactor asks for the next message only when its sink says so, so a sink that stops asking leaves
// the server's stream waiting under HTTP/2 flow control.

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>

#include "common/result.h"
#include "flight.grpc.pb.h"

namespace kdb::flight {

using FlightData = ::arrow::flight::protocol::FlightData;

// What the sink uses to drive the call. Valid from the first on_message until on_end.
class ReadControl {
 public:
  virtual ~ReadControl() = default;
  // Ask for the next message (or the end). Call exactly once after each on_message.
  virtual void read_next() = 0;
  // Cancel the call; reading goes on to the end, which then comes soon.
  virtual void cancel() = 0;
};

// Receives one response, one message at a time, in order.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void on_message(ReadControl& control, std::shared_ptr<FlightData> message) = 0;
  // The response ended: Ok, or the call's failure ("DoGet failed: NOT_FOUND: <message>").
  virtual void on_end(Result<void> status) = 0;
};

// The name of a gRPC status code ("UNAUTHENTICATED").
const char* status_code_name(grpc::StatusCode code);
Error status_error(const grpc::Status& status);

// Sends DoGet with `ticket` and the metadata, and blocks the caller until the server's response
// headers have arrived (or, for a response without headers, until the call has ended). A failure
// to open is returned; the sink then sees nothing but on_end.
Result<void> do_get(const std::shared_ptr<grpc::Channel>& channel,
                    const std::map<std::string, std::string>& metadata, std::string ticket,
                    std::shared_ptr<MessageSink> sink);

}  // namespace kdb::flight
