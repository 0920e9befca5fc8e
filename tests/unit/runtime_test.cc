/*
 * Drives the runtime with real threads: its worker pool, its jobs on blocking threads, and the
 * waits built on them, block_on and when_all. Tests park tasks on a shared future (the gate) and
 * count arrivals in atomics, so "every worker is busy" is an observed fact before the next step
 * relies on it. The runtime is shared by the whole process, which is why the shutdown test starts
 * it again before it ends, and why the worker count set through the environment is checked in a
 * separate process.
 */
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wait_util.h"

namespace kdb::runtime {
namespace {

using namespace std::chrono_literals;
using waiting::eventually;
using waiting::kLimit;

// Records whether the task holding it ran or was destroyed unrun.
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<bool> dropped{false};
  // The closure owns the Mark, so dropped turns true when the last copy of the task is destroyed.
  // That also happens after a task has run, so "destroyed unrun" means dropped is true and ran is
  // false. Both Mark and closure hold a plain pointer to the Probe, which therefore has to outlive
  // the task.
  Task task() {
    struct Mark {
      explicit Mark(Probe* probe) : p(probe) {}
      ~Mark() { p->dropped = true; }
      Probe* p;
    };
    auto mark = std::make_shared<Mark>(this);
    return [this, mark] { ran = true; };
  }
};

// ---- pools ----------------------------------------------------------------------------------

// Runs in a child process: starts the runtime under `setting` and exits with the number of workers, once
// that many tasks have been seen running at the same time.
[[noreturn]] void exit_with_worker_count(const char* setting) {
  // Has to come before start(); the final 1 replaces a value inherited from the parent process.
  setenv(kWorkerThreadsVar, setting, 1);
  start();
  const int n = static_cast<int>(worker_count());
  auto in = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i)
    spawn([in, n] {
      // Each task keeps its worker until all n have arrived. With fewer than n workers the count
      // would stick below n until the waits run out.
      ++*in;
      eventually([&] { return in->load() == n; });
    });
  // The exit code carries the answer: 3 workers seen together give 3, while 100 marks a wait that
  // ran out.
  std::exit(eventually([&] { return in->load() == n; }) ? n : 100);
}

constexpr const char* kFreshCopyVar = "KORVELDB_TEST_FRESH_WORKER_COUNT";

// Runs this test binary again through `emulator` (a command line split at spaces), only `test`,
// with the fresh copy's setting in the environment; returns its exit code, or -1.
int run_fresh_copy(const char* emulator, const std::string& test, const char* setting) {
  // For example "emu -L /root" becomes the arguments emu, -L, /root, then the path of this binary
  // and the test filter.
  std::vector<std::string> words;
  std::istringstream in(emulator);
  for (std::string w; in >> w;) words.push_back(w);
  // readlink writes no terminating zero, so the path is later built from the returned length n.
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (words.empty() || n <= 0) return -1;
  words.emplace_back(exe, std::size_t(n));
  words.push_back("--gtest_filter=" + test);
  // These pointers refer to the characters inside words, so words must not grow or change from
  // here until the spawn.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The child takes its copy of the environment at the spawn. Removing the variable right after
  // keeps this process from taking itself for the fresh copy.
  setenv(kFreshCopyVar, setting, 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  unsetenv(kFreshCopyVar);
  int status = 0;
  // A failed spawn or a child ended by a signal gives -1, which no expected worker count can
  // equal.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RuntimePool, WorkerCountComesFromTheEnvironment) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  // The accepted texts are plain decimal digits above zero: "016" is 16, not octal 14. Zero, empty
  // text, a minus sign, a leading space, trailing letters and a number too big for size_t all
  // yield nullopt.
  for (const Case& c : {Case{"4", 4}, Case{"1", 1}, Case{"016", 16}, Case{"0", std::nullopt},
                        Case{"", std::nullopt}, Case{"-2", std::nullopt}, Case{" 2", std::nullopt},
                        Case{"3x", std::nullopt}, Case{"99999999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_worker_threads(c.text), c.want) << c.text;
  }
  // The default follows the CPUs this process may run on, not those of the machine: pinned to 2 of
  // 8 CPUs, it should be 2.
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(default_worker_count(), static_cast<std::size_t>(CPU_COUNT(&set)));

  // A fresh process: the variable is read when the runtime starts, and that many workers run at once.
  if (const char* setting = std::getenv(kFreshCopyVar)) exit_with_worker_count(setting);
  if (const char* emulator = std::getenv("KORVELDB_EMULATOR")) {
    // Under user-mode emulation a process cannot exec its own binary: the copy goes through the
    // emulator, which is a host program.
    EXPECT_EQ(run_fresh_copy(emulator, "RuntimePool.WorkerCountComesFromTheEnvironment", "3"), 3);
    return;
  }
  // This style starts the binary anew for the child instead of only forking. A bare fork would
  // copy just the calling thread, without the workers an earlier test may have started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_worker_count("3"), testing::ExitedWithCode(3), "");
}

TEST(RuntimePool, BlockingJobsNeverTakeAWorker) {
  start();
  const std::size_t workers = worker_count();
  std::atomic<std::size_t> busy{0};
  // One promise frees all workers at once, since each task holds its own copy of the shared
  // future.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  for (std::size_t i = 0; i < workers; ++i)
    spawn([&busy, open] {
      EXPECT_TRUE(on_worker_thread());
      ++busy;
      open.wait_for(kLimit);
    });
  ASSERT_TRUE(eventually([&] { return busy.load() == workers; }));

  // Every worker is held; blocking jobs still run, on threads of their own, as many at once as asked.
  constexpr int kJobs = 20;
  // Held by shared_ptr because the last job can still be inside set_value when the test thread
  // wakes and returns.
  struct Shared {
    std::atomic<int> started{0}, finished{0}, on_worker{0};
    std::promise<void> all_done;
  };
  auto sh = std::make_shared<Shared>();
  for (int i = 0; i < kJobs; ++i)
    spawn_blocking([sh] {
      if (on_worker_thread()) ++sh->on_worker;
      ++sh->started;
      // Jobs wait for one another, so all twenty must be in flight together; a cap below that
      // would stall them here.
      eventually([&] { return sh->started.load() == kJobs; });
      // Just one job sees the counter reach kJobs, so the promise is set once; a second set_value
      // would throw.
      if (++sh->finished == kJobs) sh->all_done.set_value();
    });
  EXPECT_EQ(sh->all_done.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(sh->on_worker.load(), 0);
  gate.set_value();
}

// The order of the setup matters: first a blocking job is asleep, then every worker is held, and
// only then is the probe queued, so no worker is free to start it.
TEST(RuntimePool, ShutdownDropsQueuedTasksAndDoesNotWaitForBlockingJobs) {
  start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blocking_started = std::make_shared<std::atomic<bool>>(false);
  auto blocking_finished = std::make_shared<std::atomic<bool>>(false);
  spawn_blocking([=] {
    *blocking_started = true;
    released.wait_for(kLimit);
    *blocking_finished = true;
  });
  ASSERT_TRUE(eventually([&] { return blocking_started->load(); }));

  const std::size_t workers = worker_count();
  std::atomic<std::size_t> busy{0}, completed{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  for (std::size_t i = 0; i < workers; ++i)
    spawn([&, open] {
      ++busy;
      open.wait_for(kLimit);
      ++completed;
    });
  ASSERT_TRUE(eventually([&] { return busy.load() == workers; }));
  Probe queued;
  spawn(queued.task());

  // shutdown() joins workers that are held until the gate opens, and this thread opens the gate,
  // so the call needs a thread of its own.
  auto stopper = std::async(std::launch::async, [] { shutdown(); });
  // The drop must be seen before the gate opens. It shows that the queue is emptied while workers
  // are still busy; with the gate open first, a freed worker might have picked up the probe.
  EXPECT_TRUE(eventually([&] { return queued.dropped.load(); }));
  gate.set_value();
  ASSERT_EQ(stopper.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(completed.load(), workers);  // running tasks finished before their workers were joined
  EXPECT_FALSE(queued.ran);
  EXPECT_FALSE(*blocking_finished);  // still sleeping: not waited for
  EXPECT_FALSE(running());

  // Once the runtime is down, both calls destroy their task before they return, so the flags are
  // checked without waiting.
  Probe late, late_blocking;
  spawn(late.task());
  spawn_blocking(late_blocking.task());
  EXPECT_TRUE(late.dropped && late_blocking.dropped);
  EXPECT_FALSE(late.ran || late_blocking.ran);

  // The blocking thread has outlived shutdown() and still finishes its job once released.
  release.set_value();
  EXPECT_TRUE(eventually([&] { return blocking_finished->load(); }));

  start();  // a fresh runtime for whatever runs next
  EXPECT_TRUE(running());
  auto on_worker = std::make_shared<std::promise<bool>>();
  spawn([on_worker] { on_worker->set_value(on_worker_thread()); });
  auto f = on_worker->get_future();
  ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// ---- blocking waits -------------------------------------------------------------------------

TEST(RuntimeBlockOn, ReturnsWhatTheCompletionGets) {
  // The lambda returns before the completion is called from a worker, so block_on has to wait for
  // that call, not for the end of the lambda.
  auto ok = block_on<int>([](std::function<void(Result<int>)> done) {
    spawn([done] {
      done(41 + 1);
      done(0);  // only the first call counts
    });
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 42);

  // Here the completion is called on the calling thread before the lambda returns, so a result
  // that precedes the wait must not be lost.
  auto failed = block_on<void>([](auto done) { done(Error(Status::InvalidArg, "no")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status, Status::InvalidArg);
  EXPECT_EQ(failed.error().reason, "no");
}

// Once the last copy of the completion is gone nobody can deliver a result, and block_on has to
// notice that or wait forever. A std::exception passes on its what() text as the reason; a thrown
// int has none and gets kPanicReason.
TEST(RuntimeBlockOn, ADroppedCompletionOrAThrowIsAnError) {
  struct Case {
    const char* name;
    std::function<void(std::function<void(Result<int>)>)> op;
    std::string reason;
  };
  const Case cases[] = {
      {"dropped on another thread", [](auto done) { spawn([done] {}); }, kPanicReason},
      {"dropped at once", [](auto) {}, kPanicReason},
      {"op throws", [](auto) { throw std::runtime_error("boom"); }, "boom"},
      {"op throws a non-exception", [](auto) { throw 7; }, kPanicReason},
  };
  for (const Case& c : cases) {
    auto r = block_on<int>(c.op);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().status, Status::GenericFailure) << c.name;
    EXPECT_EQ(r.error().reason, c.reason) << c.name;
  }
}

TEST(RuntimeBlockOn, BlockingFunctionRunsOffTheWorkers) {
  // on_worker_thread() is evaluated inside the function, so the value tells where its body ran.
  auto r = block_on_blocking([]() -> Result<bool> { return on_worker_thread(); });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // The exception comes back as an error Result with its what() text; it is not rethrown in the
  // caller.
  auto thrown = block_on_blocking([]() -> Result<int> { throw std::logic_error("bad column"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().reason, "bad column");
}

// ---- awaiting jobs ----------------------------------------------------------------------------

TEST(RuntimeWhenAll, ResultsComeInSubmissionOrder) {
  // Job 0 sleeps 16 ms and job 7 only 2 ms, so jobs running side by side finish in reverse.
  // Results stored in order of completion would fail the checks below.
  std::vector<std::function<Result<int>()>> jobs;
  for (int i = 0; i < 8; ++i)
    jobs.push_back([i]() -> Result<int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * (8 - i)));  // later jobs end first
      return i * 10;
    });
  jobs.push_back([]() -> Result<int> { return Error(Status::InvalidArg, "bad"); });
  jobs.push_back([]() -> Result<int> { throw std::runtime_error("boom"); });
  jobs.push_back([]() -> Result<int> { throw 42; });

  // on_worker_thread() is sampled inside the continuation and sent along with the results, as the
  // test thread could not tell afterwards where it ran.
  auto got = std::make_shared<std::promise<std::pair<bool, std::vector<Result<int>>>>>();
  auto f = got->get_future();
  when_all<int>(std::move(jobs), [got](std::vector<Result<int>> results) {
    got->set_value({on_worker_thread(), std::move(results)});
  });
  ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  auto [on_worker, results] = f.get();
  EXPECT_TRUE(on_worker);
  // Eight numbered jobs plus three failing ones; a failure fills its own slot (8, 9 or 10) and
  // leaves the other results intact.
  ASSERT_EQ(results.size(), 11u);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(results[i].ok());
    EXPECT_EQ(*results[i], i * 10);
  }
  EXPECT_EQ(results[8].error().status, Status::InvalidArg);
  EXPECT_EQ(results[9].error().status, Status::GenericFailure);
  EXPECT_EQ(results[9].error().reason, "boom");
  EXPECT_EQ(results[10].error().status, Status::GenericFailure);
  EXPECT_EQ(results[10].error().reason, kPanicReason);
}

// With no jobs there is no last one to trigger the continuation, so this case must be started some
// other way or the future stays unset.
TEST(RuntimeWhenAll, NoJobsStillContinues) {
  auto got = std::make_shared<std::promise<std::size_t>>();
  auto f = got->get_future();
  when_all<void>({}, [got](std::vector<Result<void>> results) { got->set_value(results.size()); });
  ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(f.get(), 0u);
}

}  // namespace
}  // namespace kdb::runtime
