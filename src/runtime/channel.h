#pragma once
// A bounded single-producer, single-consumer channel between threads. Both ends may block (send, recv)
// or poll (try_send, try_recv) and register a one-shot waker for the moment polling would succeed.
// One mutex guards everything; wakers and item destructors always run outside it, so a waker may call
// straight back into the channel.
//
// A channel may count items by weight: an element then stands for `weight(element)` items (a batch
// of rows), every one of which counts against the capacity until the receiver reports it consumed.
// A send is accepted while fewer than `capacity` items are counted, so one element may take the
// count past it; the sender then waits for the low-water mark as usual.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kdb::runtime {

template <class T>
class Sender;
template <class T>
class Receiver;

enum class SendStatus { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap, std::function<uint64_t(const T&)> w = nullptr)
      : capacity(std::max<std::size_t>(cap, 1)), weight(std::move(w)) {}

  mutable std::mutex mutex;
  std::condition_variable not_full;   // a blocked send waits here
  std::condition_variable not_empty;  // a blocked recv waits here
  std::deque<T> queue;
  const std::size_t capacity;
  const std::function<uint64_t(const T&)> weight;  // null: every element is one item
  uint64_t count = 0;                              // items queued, or taken and not yet reported consumed
  bool sender_closed = false;
  bool receiver_closed = false;
  std::size_t send_blocked = 0;  // threads waiting in send / recv, so the common path skips notify
  std::size_t recv_blocked = 0;
  std::function<void()> send_waker;  // fires on room or a gone receiver
  std::function<void()> recv_waker;  // fires on an item or the end

  bool closed() const { return sender_closed || receiver_closed; }
  // A waiting sender is woken once a quarter of the channel has drained, not at every item taken:
  // waking it costs a thread hand-off, and it then refills many slots at once.
  bool below_low_water() const { return count <= capacity - capacity / 4; }
  bool full() const { return count >= capacity; }

  // Wakes a waiting sender once the count is at the low-water mark (lock held).
  std::function<void()> drained_locked() {
    std::function<void()> waker;
    if (below_low_water()) {
      waker = std::move(send_waker);
      send_waker = nullptr;
    }
    if (send_blocked) not_full.notify_all();
    return waker;
  }

  // Queues an item (lock held, room checked); gives the receiver's waker to fire outside the lock.
  std::function<void()> push_locked(T&& item) {
    count += weight ? weight(item) : 1;
    queue.push_back(std::move(item));
    std::function<void()> waker = std::move(recv_waker);
    recv_waker = nullptr;
    if (recv_blocked) not_empty.notify_all();
    return waker;
  }

  // Takes the front item (lock held, queue not empty); gives the sender's waker, if it is due.
  std::function<void()> pop_locked(T& out) {
    out = std::move(queue.front());
    queue.pop_front();
    if (weight) return nullptr;  // counted until the receiver reports it consumed
    --count;
    return drained_locked();
  }
};

inline void fire(std::function<void()>& waker) {
  if (!waker) return;
  auto w = std::move(waker);
  waker = nullptr;
  // A waker is the caller's code; nothing it throws may escape into the thread that happened to fire it.
  try {
    w();
  } catch (...) {
  }
}

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity,
                                               std::function<uint64_t(const T&)> weight = nullptr);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // On Full or Closed the item is left untouched with the caller.
  SendStatus try_send(T& item) {
    if (!state_) return SendStatus::Closed;
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed()) return SendStatus::Closed;
      if (state_->full()) return SendStatus::Full;
      waker = state_->push_locked(std::move(item));
    }
    detail::fire(waker);
    return SendStatus::Sent;
  }

  // Waits while the channel is full; false (the item dropped) once the receiver is gone.
  bool send(T item) {
    if (!state_) return false;
    std::function<void()> waker;
    {
      std::unique_lock lock(state_->mutex);
      while (!state_->closed() && state_->full()) {
        ++state_->send_blocked;
        state_->not_full.wait(lock);
        --state_->send_blocked;
      }
      if (state_->closed()) {
        lock.unlock();
        return false;  // `item` is destroyed here, outside the lock
      }
      waker = state_->push_locked(std::move(item));
    }
    detail::fire(waker);
    return true;
  }

  // One-shot: called once there is room (after a full channel, once a quarter of it has drained) or
  // the receiver is gone (at once if that is already so). A waker
  // registered while another is pending replaces it; the replaced one is called then, so each waker is
  // called exactly once.
  void on_ready(std::function<void()> waker) {
    if (!state_) return detail::fire(waker);
    std::function<void()> previous;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed() && state_->full()) {
        previous = std::move(state_->send_waker);
        state_->send_waker = std::move(waker);
        waker = nullptr;
      }
    }
    detail::fire(previous);
    detail::fire(waker);
  }

  bool receiver_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

  // Ends the stream for the receiver once it has drained what was sent.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::function<void()> recv_waker, send_waker;
    {
      std::lock_guard lock(state->mutex);
      state->sender_closed = true;
      recv_waker = std::move(state->recv_waker);
      send_waker = std::move(state->send_waker);
      state->recv_waker = nullptr;
      state->send_waker = nullptr;
      state->not_empty.notify_all();
      state->not_full.notify_all();
    }
    detail::fire(recv_waker);
    detail::fire(send_waker);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, std::function<uint64_t(const T&)>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  enum class Poll { Item, Empty, End };

  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Item: `out` is set. Empty: nothing yet. End: no more items will come and the queue is drained.
  Poll try_recv(T& out) {
    if (!state_) return Poll::End;
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) return state_->closed() ? Poll::End : Poll::Empty;
      waker = state_->pop_locked(out);
    }
    detail::fire(waker);
    return Poll::Item;
  }

  // Waits for the next item; nullopt at the end.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::optional<T> out;
    std::function<void()> waker;
    {
      std::unique_lock lock(state_->mutex);
      while (state_->queue.empty() && !state_->closed()) {
        ++state_->recv_blocked;
        state_->not_empty.wait(lock);
        --state_->recv_blocked;
      }
      if (state_->queue.empty()) return std::nullopt;
      out.emplace();
      waker = state_->pop_locked(*out);
    }
    detail::fire(waker);
    return out;
  }

  // One-shot: called once an item is available or the end has come (at once if that is already so).
  // Replacing a pending waker calls the replaced one, as on the sender.
  void on_ready(std::function<void()> waker) {
    if (!state_) return detail::fire(waker);
    std::function<void()> previous;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.empty() && !state_->closed()) {
        previous = std::move(state_->recv_waker);
        state_->recv_waker = std::move(waker);
        waker = nullptr;
      }
    }
    detail::fire(previous);
    detail::fire(waker);
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Weighted channels: `n` items of elements already taken have been consumed.
  void consume(uint64_t n) {
    if (!state_ || n == 0) return;
    std::function<void()> waker;
    {
      std::lock_guard lock(state_->mutex);
      state_->count -= std::min(n, state_->count);
      waker = state_->drained_locked();
    }
    detail::fire(waker);
  }

  // Later sends fail; items already queued can still be taken.
  void close() {
    if (!state_) return;
    close_state(*state_);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, std::function<uint64_t(const T&)>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static void close_state(detail::ChannelState<T>& state, std::deque<T>* drop = nullptr) {
    std::function<void()> recv_waker, send_waker;
    {
      std::lock_guard lock(state.mutex);
      state.receiver_closed = true;
      if (drop) drop->swap(state.queue);
      recv_waker = std::move(state.recv_waker);
      send_waker = std::move(state.send_waker);
      state.recv_waker = nullptr;
      state.send_waker = nullptr;
      state.not_empty.notify_all();
      state.not_full.notify_all();
    }
    detail::fire(send_waker);
    detail::fire(recv_waker);
  }

  // Dropping the receiver also drops the undelivered items (destroyed here, outside the lock).
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;
    close_state(*state, &dropped);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A capacity of 0 is taken as 1: a rendezvous channel is not offered.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity,
                                               std::function<uint64_t(const T&)> weight) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, std::move(weight));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kdb::runtime
