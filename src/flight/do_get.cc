#include "flight/do_get.h"

#include <grpc/grpc.h>
#include <grpcpp/support/slice.h>

#include <future>
#include <mutex>

#include "runtime/runtime.h"

namespace kdb::flight {

const char* status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

Error status_error(const grpc::Status& status) {
  std::string reason = std::string("DoGet failed: ") + status_code_name(status.error_code());
  if (!status.error_message().empty()) reason += ": " + status.error_message();
  return generic_failure(std::move(reason));
}

namespace {

class DoGetReactor final : public grpc::ClientReadReactor<FlightData>, public ReadControl {
 public:
  DoGetReactor(std::shared_ptr<grpc::Channel> channel, const std::map<std::string, std::string>& metadata,
               std::string ticket, std::shared_ptr<MessageSink> sink)
      : channel_(std::move(channel)),
        context_(std::make_shared<grpc::ClientContext>()),
        sink_(std::move(sink)) {
    for (const auto& [k, v] : metadata) context_->AddMetadata(k, v);
    request_.set_ticket(std::move(ticket));
  }

  std::future<Result<void>> start() {
    auto opened = open_.get_future();
    stub_ = ::arrow::flight::protocol::FlightService::NewStub(channel_);
    stub_->async()->DoGet(context_.get(), &request_, this);
    // The hold keeps the call from finishing while the sink works on a message between reads.
    AddHold();
    next_ = std::make_shared<FlightData>();
    StartRead(next_.get());
    StartCall();
    return opened;
  }

  DoGetCall handle() const { return DoGetCall(context_); }

  void OnReadInitialMetadataDone(bool ok) override {
    if (ok) signal_open(Result<void>());
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      RemoveHold();  // end of the stream; OnDone follows with the status
      return;
    }
    signal_open(Result<void>());
    sink_->on_message(*this, std::move(next_));
  }

  void read_next() override {
    next_ = std::make_shared<FlightData>();
    StartRead(next_.get());
  }

  void cancel() override { context_->TryCancel(); }

  void OnDone(const grpc::Status& status) override {
    Result<void> result = status.ok() ? Result<void>() : Result<void>(status_error(status));
    signal_open(result);
    sink_->on_end(std::move(result));
    // Our share of the channel outlives the stub and the context, and goes elsewhere to be dropped.
    auto channel = std::move(channel_);
    delete this;
    release_channel(std::move(channel));
  }

 private:
  void signal_open(const Result<void>& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opened_) return;
    opened_ = true;
    open_.set_value(result);
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::arrow::flight::protocol::FlightService::Stub> stub_;
  std::shared_ptr<grpc::ClientContext> context_;
  ::arrow::flight::protocol::Ticket request_;
  std::shared_ptr<FlightData> next_;
  std::shared_ptr<MessageSink> sink_;
  std::mutex mutex_;
  bool opened_ = false;
  std::promise<Result<void>> open_;
};

// Carries a channel share to a worker; one the runtime refuses (it has stopped) is kept for good.
struct ChannelShare {
  std::shared_ptr<grpc::Channel> channel;
  explicit ChannelShare(std::shared_ptr<grpc::Channel> c) : channel(std::move(c)) {}
  ChannelShare(ChannelShare&& other) noexcept = default;
  ~ChannelShare() {
    if (channel) new std::shared_ptr<grpc::Channel>(std::move(channel));  // deliberately never freed
  }
};

}  // namespace

void release_channel(std::shared_ptr<grpc::Channel> channel) {
  if (!channel) return;
  auto share = std::make_shared<ChannelShare>(std::move(channel));
  runtime::spawn([share] { share->channel.reset(); });
}

Result<DoGetCall> do_get(const FlightClient& client, std::string ticket, std::shared_ptr<MessageSink> sink) {
  // gRPC aborts the process on metadata it cannot send (a plain value holding a tab or a byte from
  // 0x80 up, which the header rules let through), so such a call fails here instead.
  for (const auto& [key, value] : client.metadata) {
    grpc::Slice k(key), v(value);
    if (!grpc_header_key_is_legal(k.c_slice()) || !grpc_header_nonbin_value_is_legal(v.c_slice()))
      return generic_failure("DoGet failed: the metadata entry \"" + key + "\" cannot be sent over gRPC");
  }
  auto* reactor = new DoGetReactor(client.channel, client.metadata, std::move(ticket), std::move(sink));
  DoGetCall call = reactor->handle();
  auto opened = reactor->start();  // the reactor deletes itself when the call is done
  TRY(opened.get());
  return call;
}

}  // namespace kdb::flight
