#pragma once
// The process-wide asynchronous runtime: a fixed worker pool for short tasks, a growing pool for blocking
// work, and blocking waits for the JavaScript thread. Nothing a task throws escapes its thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kdb::runtime {

using Task = std::function<void()>;

// The reason of a task that ended without handing over its result.
inline constexpr const char kPanicReason[] = "Panic in async function";

// Starts the threads on the first call; later calls do nothing while running. After shutdown() a call
// starts a fresh runtime.
void start();
// Stops the worker pool: each worker finishes the task it runs and is joined (a worker calling this is
// detached instead); queued tasks are dropped. Blocking-pool jobs that already run are not waited for.
void shutdown();
bool running();

// Runs `task` on a worker thread. Starts the runtime if it was never started; after shutdown the task is
// dropped (destroyed without running).
void spawn(Task task);
// Size of the worker pool (the size it will have when it has not started yet).
std::size_t worker_count();
// True on a thread of the worker pool.
bool on_worker_thread();

// Runs `job` on the blocking pool, which grows on demand up to kMaxBlockingThreads; idle threads exit after
// kBlockingIdleSeconds. Never runs on a worker thread. After shutdown the job is dropped.
inline constexpr std::size_t kMaxBlockingThreads = 512;
inline constexpr int kBlockingIdleSeconds = 10;
void spawn_blocking(Task job);

// The worker-pool size: KORVELDB_WORKER_THREADS when it holds a positive integer, else the default.
inline constexpr const char kWorkerThreadsVar[] = "KORVELDB_WORKER_THREADS";
std::optional<std::size_t> parse_worker_threads(std::string_view text);
std::size_t default_worker_count();  // usable processors, at least 1
std::size_t configured_worker_count();

// Turns whatever is being thrown (inside a catch block) into the error of a failed job.
Error current_exception_error();

namespace detail {

// Where a blocking wait receives its result. The first result wins; later ones are ignored.
template <class T>
class Slot {
 public:
  void set(Result<T> r) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_.emplace(std::move(r));
    ready_.notify_all();
  }
  Result<T> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Result<T>> value_;
};

// Shared by every copy of a completion; when the last copy goes away uncalled, the waiter gets the panic
// error instead of waiting forever.
template <class T>
struct CompletionGuard {
  explicit CompletionGuard(std::shared_ptr<Slot<T>> s) : slot(std::move(s)) {}
  ~CompletionGuard() { slot->set(Error(Status::GenericFailure, kPanicReason)); }
  std::shared_ptr<Slot<T>> slot;
};

template <class>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<Result<U>> : std::true_type {
  using Value = U;
};

template <class F>
auto run_catching(F& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return current_exception_error();
  }
}

}  // namespace detail

// Blocks the calling thread (the JavaScript thread) until `op`'s completion is called, from any thread,
// and returns what it was called with. Only the first call counts. A completion dropped uncalled yields
// GenericFailure "Panic in async function"; an exception thrown by `op` yields its error.
template <class T>
Result<T> block_on(std::function<void(std::function<void(Result<T>)>)> op) {
  auto slot = std::make_shared<detail::Slot<T>>();
  {
    auto guard = std::make_shared<detail::CompletionGuard<T>>(slot);
    std::function<void(Result<T>)> done = [guard](Result<T> r) { guard->slot->set(std::move(r)); };
    guard.reset();
    // `op` gets a copy: ours outlives a throw, so the thrown error is recorded before any drop is.
    try {
      op(done);
    } catch (...) {
      slot->set(current_exception_error());
    }
  }
  return slot->wait();
}

// Runs `f` (returning a Result) on the blocking pool and waits for it. A throwing `f` yields its error; a
// job dropped by a stopped runtime yields the panic error.
template <class F>
auto block_on_blocking(F&& f) -> decltype(f()) {
  using R = decltype(f());
  static_assert(detail::IsResult<R>::value, "block_on_blocking needs a function that returns a kdb::Result");
  using V = typename detail::IsResult<R>::Value;
  auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
  return block_on<V>([fn](std::function<void(R)> done) {
    spawn_blocking([fn, done = std::move(done)] { done(detail::run_catching(*fn)); });
  });
}

// Runs each job on the blocking pool at once and, when every one has finished, spawns `then` on the worker
// pool with the results in submission order. A job that throws gives its error; one dropped by a stopped
// runtime gives the panic error. No thread waits meanwhile.
template <class T>
void when_all(std::vector<std::function<Result<T>()>> jobs,
              std::function<void(std::vector<Result<T>>)> then) {
  struct State {
    std::vector<std::optional<Result<T>>> results;
    std::atomic<std::size_t> remaining;
    std::function<void(std::vector<Result<T>>)> then;

    State(std::size_t n, std::function<void(std::vector<Result<T>>)> t)
        : results(n), remaining(n), then(std::move(t)) {}

    static void finish(const std::shared_ptr<State>& self) {
      std::vector<Result<T>> out;
      out.reserve(self->results.size());
      for (auto& r : self->results) out.push_back(std::move(*r));
      spawn([self, out = std::move(out)]() mutable { self->then(std::move(out)); });
    }
  };
  // One per job: records the job's result, or the panic error if the job is destroyed without running.
  struct Entry {
    std::shared_ptr<State> state;
    std::size_t index;
    std::function<Result<T>()> job;
    bool done = false;

    Entry(std::shared_ptr<State> s, std::size_t i, std::function<Result<T>()> j)
        : state(std::move(s)), index(i), job(std::move(j)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    void complete(Result<T> r) {
      done = true;
      state->results[index].emplace(std::move(r));
      if (state->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) State::finish(state);
    }
    ~Entry() {
      if (!done) complete(Error(Status::GenericFailure, kPanicReason));
    }
  };

  auto state = std::make_shared<State>(jobs.size(), std::move(then));
  if (jobs.empty()) return State::finish(state);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto entry = std::make_shared<Entry>(state, i, std::move(jobs[i]));
    spawn_blocking([entry] {
      auto job = std::move(entry->job);
      entry->complete(detail::run_catching(job));
    });
  }
}

}  // namespace kdb::runtime
