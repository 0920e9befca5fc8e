#include "flight/flight_channel.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "url/encode.h"

namespace kdb::flight {

extern const char kRootCertsPem[];

namespace {

using url::detail::is_ascii_alpha;
using url::detail::is_ascii_digit;

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int to_ms(uint32_t seconds) {
  uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

const char* state_name(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// The channel state alone does not say why a connection failed. A call that does not wait for
// readiness fails at once on a channel in TRANSIENT_FAILURE with gRPC's own account of the last
// attempt, so one such call gives us the cause. It never reaches a server: it is only made after
// the attempt failed, and the reconnect backoff (a second or more) keeps the channel failed.
std::string failure_detail(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer request(&empty, 1), response;  // a valid, empty message
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(&context, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) {
                   std::lock_guard lock(m);
                   status = std::move(s);
                   done = true;
                   cv.notify_all();
                 });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (status.ok() || status.error_message().empty()) return {};
  return status.error_message();
}

// gRPC reads a connection only while some thread polls it: with no call in flight, nothing does
// between its backup polls five seconds apart, so PING acknowledgements wait unread and a short
// keep-alive timeout closes a healthy connection. A thread of the channel's own waits on a
// completion queue with a connectivity watch on the channel pending: the watch ties the queue to
// the channel's connections, so while the thread waits, gRPC reads them (under any polling engine).
class PolledChannel {
 public:
  explicit PolledChannel(std::shared_ptr<grpc::Channel> channel)
      : raw_(channel.get()), state_(std::make_shared<State>()) {
    state_->channel = std::move(channel);
    thread_ = std::thread([state = state_] { state->run(); });
  }
  PolledChannel(const PolledChannel&) = delete;
  PolledChannel& operator=(const PolledChannel&) = delete;

  ~PolledChannel() {
    std::shared_ptr<grpc::Channel> last;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      last = std::move(state_->channel);
    }
    // Releasing the channel shuts it down, which ends the pending watch; the thread then stops.
    last.reset();
    // The last share may be dropped by work that gRPC runs on the poller thread itself; it cannot
    // join itself, and its own share of the state keeps the queue alive until it returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  grpc::Channel* channel() const { return raw_; }

 private:
  // A watch ends at the latest after this long and is then renewed, so the thread never waits for
  // long on a channel that something else still holds open.
  static constexpr std::chrono::seconds kWatchSpan{1};

  struct State {
    std::mutex mutex;
    bool stopping = false;                   // guarded by mutex
    std::shared_ptr<grpc::Channel> channel;  // guarded by mutex
    grpc::CompletionQueue queue;

    // Renews the watch, or shuts the queue down once stopping. Returns false after the shutdown.
    // gRPC is called without the lock held: work it runs on this thread may release the channel.
    bool watch() {
      std::shared_ptr<grpc::Channel> current;
      {
        std::lock_guard lock(mutex);
        if (!stopping) current = channel;
      }
      if (!current) {
        queue.Shutdown();
        return false;
      }
      // A channel released while this watch is set shuts down, which ends the watch at once.
      current->NotifyOnStateChange(current->GetState(false), std::chrono::system_clock::now() + kWatchSpan,
                                   &queue, nullptr);
      return true;
    }

    void run() {
      void* tag;
      bool ok;
      bool open = watch();
      while (queue.Next(&tag, &ok)) {  // each event is the end of one watch
        if (open) open = watch();
      }
    }
  };

  grpc::Channel* raw_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Every share of the returned channel (the client's, each stub's) keeps the poller running.
Result<std::shared_ptr<grpc::Channel>> with_idle_poller(std::shared_ptr<grpc::Channel> channel) {
  std::shared_ptr<PolledChannel> polled;
  try {
    polled = std::make_shared<PolledChannel>(std::move(channel));
  } catch (...) {
    return generic_failure("error connecting: no thread to poll the connection");
  }
  grpc::Channel* raw = polled->channel();
  return std::shared_ptr<grpc::Channel>(std::move(polled), raw);
}

}  // namespace

bool is_tls_server_name(std::string_view host_view) {
  std::string host(host_view);
  if (is_ip_address(host)) return true;
  // A DNS name: at most 253 bytes (a trailing dot aside), labels of 1 to 63 letters, digits, '-'
  // and '_', not starting or ending with '-'; the last label is not all digits.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = false;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    std::string_view label(host.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
      if (!is_ascii_digit(c)) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

Result<FlightEndpoint> build_flight_endpoint(std::string address,
                                             const std::optional<FlightOptions>& options) {
  FlightEndpoint endpoint;
  if (options) {
    // A property missing from a given object keeps its default: 0 s would mean a ping storm.
    endpoint.keep_alive_interval = options->keep_alive_interval.value_or(kDefaultKeepAliveInterval);
    endpoint.keep_alive_timeout = options->keep_alive_timeout.value_or(kDefaultKeepAliveTimeout);
  }
  endpoint.address = TRY(url::parse_server_address(address));
  const std::string& host = endpoint.address.host;
  bool v6 = host.find(':') != std::string::npos;
  endpoint.target = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.address.port);

  grpc::ChannelArguments& args = endpoint.args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, to_ms(endpoint.keep_alive_interval));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, to_ms(endpoint.keep_alive_timeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // gRPC would otherwise stop pinging an idle connection after two pings and space pings out by
  // five minutes, which defeats the keep-alive interval while no call runs.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, to_ms(endpoint.keep_alive_interval));
  // Record batches can be far larger than gRPC's default 4 MB limit.
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, -1);
  // Each client has a connection of its own, not one shared with other clients of the same target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The endpoint speaks HTTP/2 to the server from the first byte: proxy variables are for writes.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);

  // The TLS settings are made for every address, so every host must be a valid server name.
  if (!is_tls_server_name(host))
    return generic_failure("invalid TLS settings: \"" + host + "\" is not a valid TLS server name");
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = kRootCertsPem;  // the compiled-in roots and nothing else
  auto tls_credentials = grpc::SslCredentials(tls);
  if (!tls_credentials) return generic_failure("invalid TLS settings: the TLS client could not be built");
  endpoint.credentials = endpoint.address.tls ? tls_credentials : grpc::InsecureChannelCredentials();
  return endpoint;
}

Result<std::shared_ptr<grpc::Channel>> connect_channel(const std::string& address,
                                                       const std::optional<FlightOptions>& options) {
  FlightEndpoint endpoint = TRY(build_flight_endpoint(address, options));
  auto channel = grpc::CreateCustomChannel(endpoint.target, endpoint.credentials, endpoint.args);
  if (!channel) return generic_failure("error connecting: the channel could not be created");

  grpc_connectivity_state state = channel->GetState(true);
  for (;;) {
    switch (state) {
      case GRPC_CHANNEL_READY: return with_idle_poller(std::move(channel));
      case GRPC_CHANNEL_TRANSIENT_FAILURE: {
        // gRPC would keep retrying with backoff; a refused connection must fail here instead.
        std::string detail = failure_detail(channel);
        std::string reason = std::string("error connecting: ") + state_name(state);
        if (!detail.empty()) reason += ": " + detail;
        return generic_failure(std::move(reason));
      }
      case GRPC_CHANNEL_SHUTDOWN: return generic_failure("error connecting: SHUTDOWN");
      case GRPC_CHANNEL_IDLE:
        // Idle again (the server went away before we saw READY): ask for a new attempt.
        state = channel->GetState(true);
        if (state != GRPC_CHANNEL_IDLE) continue;
        break;
      case GRPC_CHANNEL_CONNECTING: break;
    }
    channel->WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME));
    state = channel->GetState(false);
  }
}

}  // namespace kdb::flight
