/*
 * Gives tests a live server and a record of what reached it. The constructor connects the child's
 * stdin and stdout to pipes, starts a reader thread and blocks until the "listening" event
 * supplies address, port and ca. The reader appends parsed events to events_ and wakes waiters
 * through cv_; mutex_ guards events_ and done_, which the reader shares with the test's threads.
 * closed_port() serves the opposite need, an address where connecting should fail.
 */
#pragma once
// Runs the node test peer (servers/peer_process.js) as a child process and collects the events it
// prints, one JSON object a line. The peer exits when its stdin closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kdb::testing {

// A peer that fails to start leaves port_ at 0, so check ok() before using the address.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::vector<std::string> argv_s = {"node", std::string(KORVELDB_SOURCE_DIR) + "/servers/peer_process.js"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not inherit the write end of its own stdin, or it would not see end of file
    // when the parent closes its end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // While the parent held this write end open, the reader would get no end of file after the
    // peer exits.
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      // Keeps the destructor from waiting for a child that does not exist; stdin_ is still closed
      // there.
      pid_ = -1;
      close(out[0]);
      return;
    }
    // Must run before the wait below, as this thread delivers the event being waited for.
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    auto listening = wait_event("listening");
    // wait_event returns a null value if the peer ended or stayed silent, and value() would throw
    // on that.
    if (listening.is_object()) {
      address_ = listening.value("address", "");
      port_ = listening.value("port", 0);
      ca_ = listening.value("ca", "");
    }
  }

  // Closing stdin asks the peer to leave; after 3 seconds it is killed. The reader is joined last
  // because its read() ends only once the peer's side of the pipe is closed.
  ~PeerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  bool ok() const { return port_ != 0; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }

  // Events of one kind ("http", "flight", "connection") seen so far.
  std::vector<nlohmann::json> events(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.value("event", "") == kind) out.push_back(e);
    return out;
  }

  // Waits (at most 10 s) until `count` events of `kind` have arrived; returns the last of them.
  nlohmann::json wait_event(const std::string& kind, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    nlohmann::json found;
    // Counting starts at the first event ever stored, not at this call, so events that came
    // earlier count too. If the output ends first, done_ stops the wait and the result is null.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t n = 0;
      for (const auto& e : events_)
        if (e.value("event", "") == kind && ++n == count) {
          found = e;
          return true;
        }
      return done_;
    });
    return found;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may bring several lines or part of one. After "{}\n{" one event is stored and "{"
      // stays in pending for the next read.
      while ((nl = pending.find('\n')) != std::string::npos) {
        // With exceptions turned off, a line that is not JSON comes back as discarded and is
        // skipped.
        auto event = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        if (event.is_discarded()) continue;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        cv_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    // Releases waiters at once when the peer dies, instead of letting them use up their 10
    // seconds.
    done_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool done_ = false;
  std::string address_, ca_;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound, then closed again).
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the kernel pick a free one, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kdb::testing
