#include "runtime/runtime.h"

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <thread>

namespace kdb::runtime {
namespace {

// Runs a task so that nothing it throws leaves the thread; the task's captures are released here too.
void run_guarded(Task& task) {
  try {
    task();
  } catch (...) {
  }
  try {
    task = nullptr;
  } catch (...) {
  }
}

class WorkerPool;
thread_local const WorkerPool* tl_worker_pool = nullptr;

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  void launch(std::size_t n) {
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([self = shared_from_this()] { self->run(); });
      } catch (...) {
        break;  // out of threads: run with those we have
      }
    }
  }

  std::size_t size() const { return threads_.size(); }

  // False when stopped; the task then stays with the caller, to be dropped outside our lock.
  bool push(Task& task) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
  }

  void stop_and_join() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    ready_.notify_all();
    dropped.clear();
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }

 private:
  void run() {
    tl_worker_pool = this;
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      run_guarded(task);
    }
    tl_worker_pool = nullptr;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  bool push(Task& task) {
    bool grow = false;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
      queue_.push_back(std::move(task));
      if (idle_ >= queue_.size()) {
        ready_.notify_one();
      } else if (threads_ < kMaxBlockingThreads) {
        ++threads_;
        grow = true;
      }
    }
    if (grow) {
      try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
      } catch (...) {
        std::deque<Task> dropped;
        {
          std::lock_guard lock(mutex_);
          --threads_;
          // With no thread left to serve the queue, drop it so its jobs report failure instead of hanging.
          if (threads_ == 0) dropped.swap(queue_);
        }
      }
    }
    return true;
  }

  // Queued jobs are dropped; running ones finish on their own (detached) threads.
  void stop() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    ready_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty() && !stopped_) {
        ++idle_;
        bool timed_out =
            ready_.wait_for(lock, std::chrono::seconds(kBlockingIdleSeconds)) == std::cv_status::timeout;
        --idle_;
        if (timed_out && queue_.empty()) {
          --threads_;
          return;
        }
      }
      if (stopped_) {
        --threads_;
        return;
      }
      Task job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(job);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

enum class Phase { NotStarted, Running, Stopped };

struct Global {
  std::mutex mutex;
  Phase phase = Phase::NotStarted;
  std::shared_ptr<WorkerPool> workers;
  std::shared_ptr<BlockingPool> blocking;
};

// Never destroyed: detached blocking threads and late callers may still reach it during process exit.
Global& global() {
  static Global* g = new Global;
  return *g;
}

void start_locked(Global& g) {
  auto workers = std::make_shared<WorkerPool>();
  workers->launch(configured_worker_count());
  g.workers = std::move(workers);
  g.blocking = std::make_shared<BlockingPool>();
  g.phase = Phase::Running;
}

}  // namespace

std::optional<std::size_t> parse_worker_threads(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    if (n > (SIZE_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

std::size_t default_worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

std::size_t configured_worker_count() {
  const char* value = std::getenv(kWorkerThreadsVar);
  if (value) {
    if (auto n = parse_worker_threads(value)) return *n;
  }
  return default_worker_count();
}

Error current_exception_error() {
  if (!std::current_exception()) return Error(Status::GenericFailure, kPanicReason);
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(Status::GenericFailure, e.what());
  } catch (...) {
    return Error(Status::GenericFailure, kPanicReason);
  }
}

void start() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  if (g.phase != Phase::Running) start_locked(g);
}

void shutdown() {
  auto& g = global();
  std::shared_ptr<WorkerPool> workers;
  std::shared_ptr<BlockingPool> blocking;
  {
    std::lock_guard lock(g.mutex);
    if (g.phase != Phase::Running) return;
    g.phase = Phase::Stopped;
    workers = std::move(g.workers);
    blocking = std::move(g.blocking);
  }
  // Outside the lock: a finishing task may still call spawn, which must see the runtime stopped, not wait.
  blocking->stop();
  workers->stop_and_join();
}

bool running() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  return g.phase == Phase::Running;
}

void spawn(Task task) {
  std::shared_ptr<WorkerPool> pool;
  {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (g.phase == Phase::NotStarted) start_locked(g);
    pool = g.workers;
  }
  if (pool) pool->push(task);
  // A task not taken is destroyed here, outside every lock.
}

void spawn_blocking(Task job) {
  std::shared_ptr<BlockingPool> pool;
  {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (g.phase == Phase::NotStarted) start_locked(g);
    pool = g.blocking;
  }
  if (pool) pool->push(job);
}

std::size_t worker_count() {
  {
    auto& g = global();
    std::lock_guard lock(g.mutex);
    if (g.workers) return g.workers->size();
  }
  return configured_worker_count();
}

bool on_worker_thread() { return tl_worker_pool != nullptr; }

}  // namespace kdb::runtime
