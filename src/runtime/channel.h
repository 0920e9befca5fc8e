#pragma once
// A bounded single-producer, single-consumer channel between threads. Both ends may block (send, recv)
// or poll (try_send, try_recv) and register a one-shot waker for the moment polling would succeed.
// One mutex guards everything; wakers and item destructors always run outside it, so a waker may call
// straight back into the channel.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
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
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  mutable std::mutex mutex;
  std::condition_variable not_full;   // a blocked send waits here
  std::condition_variable not_empty;  // a blocked recv waits here
  std::deque<T> queue;
  const std::size_t capacity;
  bool sender_closed = false;
  bool receiver_closed = false;
  std::size_t send_blocked = 0;  // threads waiting in send / recv, so the common path skips notify
  std::size_t recv_blocked = 0;
  std::function<void()> send_waker;  // fires on room or a gone receiver
  std::function<void()> recv_waker;  // fires on an item or the end

  bool closed() const { return sender_closed || receiver_closed; }
  // A waiting sender is woken once a quarter of the channel has drained, not at every item taken:
  // waking it costs a thread hand-off, and it then refills many slots at once.
  bool below_low_water() const { return queue.size() <= capacity - capacity / 4; }

  // Queues an item (lock held, room checked); gives the receiver's waker to fire outside the lock.
  std::function<void()> push_locked(T&& item) {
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
    std::function<void()> waker;
    if (below_low_water()) {
      waker = std::move(send_waker);
      send_waker = nullptr;
    }
    if (send_blocked) not_full.notify_all();
    return waker;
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
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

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
      if (state_->queue.size() >= state_->capacity) return SendStatus::Full;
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
      while (!state_->closed() && state_->queue.size() >= state_->capacity) {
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
      if (!state_->closed() && state_->queue.size() >= state_->capacity) {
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
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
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

  // Later sends fail; items already queued can still be taken.
  void close() {
    if (!state_) return;
    close_state(*state_);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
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
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kdb::runtime
