#pragma once
// A web ReadableStream whose underlying source has `pull` and `cancel` and draws from a channel. Each
// pull delivers one item: at once when one is queued, else when the channel wakes the JavaScript
// thread. The stream holds its controller only while a pull waits, so a stream that nobody
// references is collected; collecting it, cancelling it, or the environment going away (a Worker
// terminated) lets the source go, which releases the receiver and cancels the producer.

#include <functional>
#include <memory>

#include "napi/napi.h"
#include "runtime/channel.h"
#include "runtime/query_item.h"

namespace kdb::napi {

// The channel end behind a stream, with the item type erased. Destroying it lets the producer go.
class StreamSource {
 public:
  enum class Poll { Item, Empty, End, Failed };
  virtual ~StreamSource() = default;
  // Item: *value holds the item's JavaScript value. Failed: *error holds the failure.
  virtual Poll poll(napi_env env, napi_value* value, Error* error) = 0;
  // One-shot waker: an item or the end is available. May be called from any thread.
  virtual void on_ready(std::function<void()> waker) = 0;
};

// Builds `new ReadableStream({pull})` from the host's global ReadableStream, read anew at each call.
Result<napi_value> make_readable_stream(napi_env env, std::unique_ptr<StreamSource> source);

template <class T>
using ItemToJs = Result<napi_value> (*)(napi_env env, T&& item);

// `Convert` turns one item into its JavaScript value on the JavaScript thread; it may keep state
// across the items of one stream (for example a row factory made once per column set).
template <class T, class Convert = ItemToJs<T>>
class ChannelSource final : public StreamSource {
 public:
  // `on_release` runs once the receiver has been let go (for example, to cancel the call behind it).
  ChannelSource(runtime::Receiver<runtime::QueryItem<T>> receiver, Convert to_js,
                std::function<void()> on_release)
      : receiver_(std::move(receiver)), to_js_(std::move(to_js)), on_release_(std::move(on_release)) {}
  ~ChannelSource() override {
    receiver_ = {};
    if (on_release_) on_release_();
  }

  Poll poll(napi_env env, napi_value* value, Error* error) override {
    runtime::QueryItem<T> item;
    switch (receiver_.try_recv(item)) {
      case runtime::Receiver<runtime::QueryItem<T>>::Poll::Empty: return Poll::Empty;
      case runtime::Receiver<runtime::QueryItem<T>>::Poll::End: return Poll::End;
      case runtime::Receiver<runtime::QueryItem<T>>::Poll::Item: break;
    }
    if (auto* failure = std::get_if<Error>(&item)) {
      *error = std::move(*failure);
      return Poll::Failed;
    }
    auto js = to_js_(env, std::get<T>(std::move(item)));
    if (!js.ok()) {
      *error = std::move(js).error();
      return Poll::Failed;
    }
    *value = js.value();
    return Poll::Item;
  }

  void on_ready(std::function<void()> waker) override { receiver_.on_ready(std::move(waker)); }

 private:
  runtime::Receiver<runtime::QueryItem<T>> receiver_;
  Convert to_js_;
  std::function<void()> on_release_;
};

template <class T, class Convert>
Result<napi_value> make_channel_stream(napi_env env, runtime::Receiver<runtime::QueryItem<T>> receiver,
                                       Convert to_js, std::function<void()> on_release = {}) {
  return make_readable_stream(env, std::make_unique<ChannelSource<T, Convert>>(
                                       std::move(receiver), std::move(to_js), std::move(on_release)));
}

}  // namespace kdb::napi
