#pragma once
// Waits shared by the tests of threaded code: each gives up after kLimit, so a lost wakeup fails the
// test instead of stalling the run.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kdb::waiting {

inline constexpr std::chrono::seconds kLimit{10};

template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A one-shot event a waker can set from any thread.
struct Event {
  std::mutex m;
  std::condition_variable cv;
  bool set_ = false;
  void set() {
    std::lock_guard lock(m);
    set_ = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kLimit, [&] { return set_; });
  }
};

}  // namespace kdb::waiting
