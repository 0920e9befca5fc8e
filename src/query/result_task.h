#pragma once
// The result task of one query: it decodes the Flight messages of the DoGet response with the Arrow
// reader, runs the serializer's per-batch step and sends the batch's items through the query's
// bounded channel. While the channel is full it asks gRPC for no further message.
//
// Failures are not swallowed: the items queued before a failure are delivered, then one failure item
// errors the script's stream, and the call is cancelled. A consumer that has gone away is not a
// failure: the stream side cancels the call when it lets its receiver go, and the task reads on to
// the end that the cancellation brings, discarding what it reads.

#include <functional>
#include <memory>
#include <vector>

#include "arrow/ipc_reader.h"
#include "flight/do_get.h"
#include "runtime/channel.h"
#include "runtime/query_item.h"
#include "runtime/runtime.h"

namespace kdb::query {

// The per-batch step: turns one record batch into its items, calling `done` exactly once (from any
// thread). A failure fails the query.
template <class Item>
using BatchStep =
    std::function<void(arrow::RecordBatch batch, std::function<void(Result<std::vector<Item>>)> done)>;

template <class Item>
class ResultTask final : public flight::MessageSink, public std::enable_shared_from_this<ResultTask<Item>> {
 public:
  using Channel = runtime::Sender<runtime::QueryItem<Item>>;

  ResultTask(Channel sender, BatchStep<Item> step) : sender_(std::move(sender)), step_(std::move(step)) {}

  void on_message(flight::ReadControl& control, std::shared_ptr<flight::FlightData> message) override {
    control_ = &control;
    // Decoding and planning a batch never blocks, so it runs on gRPC's callback thread: handing each
    // message to a worker first cost two thread wake-ups per message.
    try {
      process(std::move(message));
    } catch (...) {
      fail(runtime::current_exception_error());
    }
  }

  void on_end(Result<void> status) override {
    if (!status.ok() && !failed_ && !consumer_gone()) {
      // The response broke (server error, cut connection): report it after the queued items.
      queue_failure(std::move(status).error());
      ending_ = true;
      runtime::spawn([self = this->shared_from_this()] { self->send_pending(); });
      return;
    }
    sender_.close();
  }

 private:
  bool consumer_gone() const { return sender_.receiver_closed(); }

  void process(std::shared_ptr<flight::FlightData> message) {
    if (failed_ || consumer_gone()) return control_->read_next();  // drain to the end
    const auto& header = message->data_header();
    const auto& body = message->data_body();
    auto decoded = decoder_.decode({reinterpret_cast<const uint8_t*>(header.data()), header.size()},
                                   {reinterpret_cast<const uint8_t*>(body.data()), body.size()}, message);
    if (!decoded.ok())
      return fail(generic_failure("Invalid Arrow data from the server: " + decoded.error().reason));
    if (!decoded.value()) return control_->read_next();  // schema or dictionary
    message.reset();
    step_(std::move(*decoded.value()), [self = this->shared_from_this()](Result<std::vector<Item>> items) {
      if (!items.ok()) return self->fail(std::move(items).error());
      self->pending_.clear();
      self->next_ = 0;
      self->pending_.reserve(items.value().size());
      for (auto& item : items.value()) self->pending_.emplace_back(std::move(item));
      self->send_pending();
    });
  }

  // The failure item replaces what is left of the current batch; it is the task's last item.
  void queue_failure(Error error) {
    failed_ = true;
    pending_.clear();
    next_ = 0;
    pending_.emplace_back(std::move(error));
  }

  void fail(Error error) {
    queue_failure(std::move(error));
    control_->cancel();
    send_pending();
  }

  // Sends the pending items in order; waits (without a thread) while the channel is full.
  void send_pending() {
    while (next_ < pending_.size()) {
      switch (sender_.try_send(pending_[next_])) {
        case runtime::SendStatus::Sent: ++next_; continue;
        case runtime::SendStatus::Full:
          sender_.on_ready(
              [self = this->shared_from_this()] { runtime::spawn([self] { self->send_pending(); }); });
          return;
        case runtime::SendStatus::Closed:
          next_ = pending_.size();  // the consumer has gone: the rest of the batch is dropped
          break;
      }
    }
    pending_.clear();
    next_ = 0;
    if (ending_) {
      sender_.close();
      return;
    }
    if (failed_) {
      sender_.close();  // the failure item was the last; the cancelled call drains
      return control_->read_next();
    }
    // Read on at once while the channel has room, else once it has drained to its low-water mark.
    // Asking gRPC for a message is cheap and allowed from any thread, so the waker asks at once.
    sender_.on_ready([self = this->shared_from_this()] { self->control_->read_next(); });
  }

  Channel sender_;
  BatchStep<Item> step_;
  arrow::StreamDecoder decoder_;
  flight::ReadControl* control_ = nullptr;
  std::vector<runtime::QueryItem<Item>> pending_;
  size_t next_ = 0;
  bool failed_ = false;
  bool ending_ = false;
};

// The stream side of a running query: the item channel's receiver and the call to cancel when the
// receiver is let go before the end.
template <class Item>
struct OpenQuery {
  runtime::Receiver<runtime::QueryItem<Item>> receiver;
  flight::DoGetCall call;
};

// Sends DoGet and starts the result task; gives the stream side, or the failure. With `weight`, one
// item stands for that many items of the channel's bound (a batch of rows).
template <class Item>
Result<OpenQuery<Item>> fetch_query_stream(
    const flight::FlightClient& client, std::string ticket, BatchStep<Item> step,
    std::function<uint64_t(const runtime::QueryItem<Item>&)> weight = nullptr) {
  auto [sender, receiver] =
      runtime::make_channel<runtime::QueryItem<Item>>(runtime::kItemChannelCapacity, std::move(weight));
  auto task = std::make_shared<ResultTask<Item>>(std::move(sender), std::move(step));
  auto call = TRY(flight::do_get(client, std::move(ticket), std::move(task)));
  return OpenQuery<Item>{std::move(receiver), std::move(call)};
}

}  // namespace kdb::query
