#pragma once
// Arrow Flight DoGet over gRPC's callback API: one read reactor per call. Flow control is ours: the
// reactor asks for the next message only when its sink says so, so a sink that stops asking leaves
// the server's stream waiting under HTTP/2 flow control.
//
// Ownership: the reactor owns its stub and a share of the channel, and frees itself in OnDone. Its
// share of the channel is dropped on a runtime worker, never on gRPC's callback thread: the last
// share of a channel shuts gRPC's callback queue down, which must not happen on that queue's own
// thread. The ClientContext is shared with the DoGetCall handle, so the call can be cancelled from
// any thread at any time, before or after it has ended.

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>

#include "common/result.h"
#include "flight.grpc.pb.h"
#include "flight/flight_channel.h"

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

// Cancels one DoGet from any thread; harmless once the call has ended.
class DoGetCall {
 public:
  DoGetCall() = default;
  explicit DoGetCall(std::shared_ptr<grpc::ClientContext> context) : context_(std::move(context)) {}
  void cancel() const {
    if (context_) context_->TryCancel();
  }

 private:
  std::shared_ptr<grpc::ClientContext> context_;
};

// The name of a gRPC status code ("UNAUTHENTICATED").
const char* status_code_name(grpc::StatusCode code);
Error status_error(const grpc::Status& status);

// Sends DoGet with `ticket` and the client's metadata on its channel, and blocks the caller until
// the server's response headers have arrived (or, for a response without headers, until the call
// has ended). A failure to open is returned; the sink then sees nothing but on_end.
Result<DoGetCall> do_get(const FlightClient& client, std::string ticket, std::shared_ptr<MessageSink> sink);

// Drops a share of a channel away from gRPC's callback threads (on a runtime worker). Once the
// runtime has stopped (process exit) the share is kept for good instead.
void release_channel(std::shared_ptr<grpc::Channel> channel);

}  // namespace kdb::flight
