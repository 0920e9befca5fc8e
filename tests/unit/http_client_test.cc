/*
 * Tests the HTTP client: which header values and tokens it accepts, where it looks for trusted
 * certificates, and how its POST requests fare against a peer process that reports what it
 * received. Posts are asynchronous, so most tests go through post_and_wait(), which turns the
 * callback into a returned result, and then read the peer's events to check the request. Those
 * events add up over a test, so the count given to wait_event runs from the start of that test.
 * Proxy and certificate variables are set through ScopedEnv, which puts the old values back. The
 * shutdown test uses a socket that never answers, to have requests still waiting when the client
 * stops.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/headers.h"
#include "test_peer.h"

namespace kdb::http {
namespace {

using kdb::testing::PeerProcess;
using nlohmann::json;

// The promise is shared with the callback, so a reply that arrives after the 20 s limit still
// finds it alive. A timeout gives Unknown, which keeps it apart from the Cancelled that the client
// reports itself.
Result<long> post_and_wait(HttpClient& client, const std::string& url, HeaderMap headers = {},
                           std::string body = "") {
  auto promise = std::make_shared<std::promise<Result<long>>>();
  auto future = promise->get_future();
  client.post(url, std::move(headers), std::move(body), [promise](Result<long> r) { promise->set_value(r); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return Error(Status::Unknown, "timed out in the test");
  return future.get();
}

// Returns null after recording the failure, so a test must check the pointer before using it.
std::shared_ptr<HttpClient> make_client(const std::string& token = "") {
  auto client = build_http_client(token);
  EXPECT_TRUE(client.ok()) << client.error().reason;
  return client.ok() ? client.value() : nullptr;
}

// ---- header rules ----------------------------------------------------------------------------

TEST(HttpHeaderRules, ValueRule) {
  // Control bytes are refused except tab, and so is 0x7F; bytes from 0x80 up pass, which lets
  // UTF-8 through. The zero byte needs the sized constructor, because the literal "\0" would make
  // an empty string, and that is allowed.
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"", true},         {"Token abc", true}, {"a\tb", true},  {"caf\xC3\xA9", true},
      {"\x80\xFF", true}, {"a\nb", false},     {"a\rb", false}, {std::string(1, '\0'), false},
      {"\x1F", false},    {"\x7F", false},     {"\x08", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_header_value(c.value).ok(), c.ok) << json(c.value).dump();
}

// An error text may end up in logs, so it must not quote the token. build_http_client fails with
// the same reason, which means a bad token is caught before a request is made.
TEST(HttpHeaderRules, RefusedTokenNamesTheByteNotTheSecret) {
  auto r = check_token("hunter\n2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, Status::GenericFailure);
  EXPECT_EQ(r.error().reason.rfind("invalid token: ", 0), 0u) << r.error().reason;
  EXPECT_EQ(r.error().reason.find("hunter"), std::string::npos);
  EXPECT_TRUE(check_token("").ok());
  EXPECT_TRUE(check_token("t\tk\xC3\xA9").ok());

  auto client = build_http_client("hunter\n2");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().reason, r.error().reason);
}

TEST(HttpHeaderRules, HeaderMapFrom) {
  auto good = header_map_from({{"X-Trace", "a\tb \xC3\xA9"}, {"authorization", "Token t"}, {"e", ""}});
  ASSERT_TRUE(good.ok());
  // In the map's order, lower-cased.
  HeaderMap expected = {{"x-trace", "a\tb \xC3\xA9"}, {"authorization", "Token t"}, {"e", ""}};
  // The order comes from the original names: std::map sorts capitals before small letters, so
  // X-Trace stays first although x-trace would sort last.
  EXPECT_EQ(good.value(), expected);

  // The first four entries have a bad name, the last three a bad value. One bad entry refuses the
  // map as a whole.
  const std::map<std::string, std::string> bad[] = {
      {{"a b", "v"}},
      {{"", "v"}},
      {{"a:b", "v"}},
      {{"caf\xC3\xA9", "v"}},
      {{"n", "a\nb"}},
      {{"n", "\x7F"}},
      {{"n", std::string(1, '\0')}},
  };
  for (const auto& m : bad) EXPECT_FALSE(header_map_from(m).ok()) << json(m).dump();
}

// ---- requests against the peer ---------------------------------------------------------------

class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a live
  // peer.
  void SetUp() override { ASSERT_TRUE(peer.ok()) << "test peer did not start (npm ci?)"; }
  std::string url(const std::string& path) { return peer.address() + path; }
  // GoogleTest makes a new fixture object for each test, so each has its own peer and its events
  // count from zero.
  PeerProcess peer;
};

TEST_F(HttpClientTest, DefaultHeadersEmptyTokenAndBodyUnchanged) {
  auto client = make_client("");
  ASSERT_TRUE(client);
  // The second record has a line break inside a quoted value. The body must go out byte for byte,
  // with no line ends converted.
  std::string body = "m,t=a f=1i 1\nm f=\"x\ny\" 2";
  auto r = post_and_wait(*client, url("/api/v2/write?bucket=b&precision=ns"), {}, body);
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r.value(), 204);

  json req = peer.wait_event("http");
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["url"], "/api/v2/write?bucket=b&precision=ns");
  EXPECT_EQ(req["body"], body);
  const json& h = req["headers"];
  // "Token " goes out; the server trims the blank that ends a header value.
  EXPECT_EQ(h["authorization"], "Token");
  EXPECT_EQ(h["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(h["accept"], "*/*");
  EXPECT_EQ(h["accept-encoding"], "gzip");
  EXPECT_EQ(h["content-length"], std::to_string(body.size()));
  EXPECT_FALSE(h.contains("user-agent"));
  // With an Expect header the body could be held back until the server sends an interim reply.
  EXPECT_FALSE(h.contains("expect"));
}

TEST_F(HttpClientTest, TokenWithTabAndNonAsciiIsSent) {
  auto client = make_client("a\tb\xC3\xA9");
  ASSERT_TRUE(client);
  ASSERT_TRUE(post_and_wait(*client, url("/w")).ok());
  // What check_token lets through must arrive as the same bytes, neither escaped nor re-encoded.
  EXPECT_EQ(peer.wait_event("http")["headers"]["authorization"], "Token a\tb\xC3\xA9");
}

TEST_F(HttpClientTest, ExtraHeadersReplaceDefaultsWhateverTheirCase) {
  auto client = make_client("secret");
  ASSERT_TRUE(client);
  // header_map_from lower-cases the names, so three of these meet a default and take its place,
  // and the client's own token is not sent. X-Extra has no default and is simply added.
  auto extra = header_map_from({{"Authorization", "Token other"},
                                {"CONTENT-TYPE", "application/json"},
                                {"X-Extra", "1"},
                                {"Accept", "text/plain"}});
  ASSERT_TRUE(extra.ok());
  ASSERT_TRUE(post_and_wait(*client, url("/w"), extra.value(), "{}").ok());
  const json h = peer.wait_event("http")["headers"];
  EXPECT_EQ(h["authorization"], "Token other");
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(h["x-extra"], "1");
  EXPECT_EQ(h["accept"], "text/plain");
}

// An HTTP error status is still a successful Result: 503 comes back as a value and the caller
// decides what it means. Errors are for requests that got no usable response.
TEST_F(HttpClientTest, EachStatusComesBack) {
  auto client = make_client();
  ASSERT_TRUE(client);
  for (long status : {200L, 201L, 204L, 400L, 401L, 404L, 500L, 503L}) {
    auto r = post_and_wait(*client, url("/status/" + std::to_string(status)));
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().reason;
    EXPECT_EQ(r.value(), status);
  }
}

TEST_F(HttpClientTest, GzipResponseIsDecoded) {
  auto client = make_client();
  ASSERT_TRUE(client);
  // The result carries only the status, so this shows that a compressed reply completes normally;
  // the decoded text is not compared.
  auto r = post_and_wait(*client, url("/gzip"));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r.value(), 200);
}

// The body is never used, so a body that fails to decode does not hide the status.
TEST_F(HttpClientTest, UndecodableBodyStillGivesTheStatus) {
  auto client = make_client();
  ASSERT_TRUE(client);
  auto r = post_and_wait(*client, url("/badgzip"));
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r.value(), 200);
}

// Sets environment variables for one scope (clients read them when created or when connecting).
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = ::getenv(name);
      // The old value is copied because a later setenv may invalidate the pointer from getenv.
      // nullopt marks a variable that was not set, which is different from an empty one.
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  // Restores in the order of saving, so a name may be listed only once: a second entry would put
  // back the value that the first one had set.
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, ProxyFromEnvironment) {
  // The target refuses connections; only a request through the proxy (the peer) gets an answer.
  std::string target = "http://127.0.0.1:" + std::to_string(kdb::testing::closed_port()) + "/w?x=1";
  struct Case {
    const char* lower;
    const char* upper;
    const char* cgi;
    bool proxied;
  } cases[] = {
      {"proxy", nullptr, nullptr, true},
      {nullptr, "proxy", nullptr, true},
      {nullptr, "proxy", "POST", false},  // under CGI, HTTP_PROXY may come from a request header
      {nullptr, nullptr, nullptr, false},
  };
  // Counts the proxied requests over all cases, as they share one peer and its event list.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    std::string proxy = peer.address();
    // The proxy variables not under test are cleared too: a no_proxy from the machine could bypass
    // the proxy, and an all_proxy could add one. The client is built inside this scope so that it
    // sees these values.
    ScopedEnv env({{"http_proxy", c.lower ? proxy.c_str() : nullptr},
                   {"HTTP_PROXY", c.upper ? proxy.c_str() : nullptr},
                   {"REQUEST_METHOD", c.cgi},
                   {"no_proxy", nullptr},
                   {"NO_PROXY", nullptr},
                   {"all_proxy", nullptr},
                   {"ALL_PROXY", nullptr}});
    auto client = make_client();
    ASSERT_TRUE(client);
    auto r = post_and_wait(*client, target);
    if (c.proxied) {
      ASSERT_TRUE(r.ok()) << r.error().reason;
      EXPECT_EQ(r.value(), 204);
      // A request to a proxy names the full URL, so the peer reports the whole target and not just
      // /w?x=1.
      EXPECT_EQ(peer.wait_event("http", ++seen)["url"], target);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().status, Status::Cancelled);
    }
  }
  // The cases without a proxy must have left no request at the peer.
  EXPECT_EQ(peer.events("http").size(), seen);
}

// The variables name places to add; OpenSSL's own default places always stay in the store.
TEST(HttpTrustStore, VariablesAddToOpenSslDefaults) {
  // Systems often link one certificate place to another, so paths are compared after resolving
  // links. A path that cannot be resolved is compared as written.
  auto real = [](const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  };
  // Whether `list` names the place `path` (under any of its names).
  auto names = [&](const std::vector<std::string>& list, const std::string& path) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& p) { return real(p) == real(path); });
  };
  std::string default_file = X509_get_default_cert_file();
  std::string default_dir = X509_get_default_cert_dir();
  struct stat st;
  if (::stat(default_file.c_str(), &st) != 0 || ::stat(default_dir.c_str(), &st) != 0)
    GTEST_SKIP() << "this system has no OpenSSL default trust store";

  // The bundle is not created here: the test checks which places are listed, not whether they can
  // be loaded.
  std::string file = ::testing::TempDir() + "named-bundle.pem";
  std::string dir = ::testing::TempDir();
  struct Case {
    const char* file;
    const char* dir;
  } cases[] = {
      {file.c_str(), nullptr}, {nullptr, dir.c_str()}, {file.c_str(), dir.c_str()}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    ScopedEnv env({{"SSL_CERT_FILE", c.file}, {"SSL_CERT_DIR", c.dir}});
    TrustLocations where = find_trust_locations();
    std::string name = std::string(c.file ? c.file : "-") + " " + (c.dir ? c.dir : "-");
    if (c.file) {
      // A place named by a variable comes before the defaults, which the checks below expect to be
      // still listed.
      EXPECT_EQ(where.files.front(), c.file) << name;
    }
    if (c.dir) {
      EXPECT_EQ(where.dirs.front(), c.dir) << name;
    }
    EXPECT_TRUE(names(where.files, default_file)) << name;
    EXPECT_TRUE(names(where.dirs, default_dir)) << name;
  }
}

TEST_F(HttpClientTest, NoResponseIsCancelledWithEmptyReason) {
  auto client = make_client();
  ASSERT_TRUE(client);
  // Four different causes look the same to the caller: a refused connection, a scheme that is not
  // HTTP, text that is no URL, and an endless redirect. The ftp address uses the peer's live port,
  // so it is not a closed port that makes it fail.
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(kdb::testing::closed_port()) + "/w",
      "ftp://127.0.0.1:" + std::to_string(peer.port()) + "/w",
      "not a url",
      // a redirect to itself, followed until the limit
      url("/loop"),
  };
  for (const auto& u : urls) {
    auto r = post_and_wait(*client, u);
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_EQ(r.error().status, Status::Cancelled) << u;
    EXPECT_EQ(r.error().reason, "") << u;
  }
}

TEST_F(HttpClientTest, RedirectKeepsPostAndDropsCredentialsOnHostChange) {
  auto client = make_client("secret");
  ASSERT_TRUE(client);
  // The cookie is passed in with each post while the authorization comes from the client's token;
  // both must follow the same rule.
  auto cookie = header_map_from({{"cookie", "session=1"}});
  ASSERT_TRUE(cookie.ok());
  std::string port = std::to_string(peer.port());

  // Same host: the credentials follow.
  auto r =
      post_and_wait(*client, url("/redirect?to=http://127.0.0.1:" + port + "/same"), cookie.value(), "body");
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r.value(), 204);
  // Each post reaches the peer twice, first at /redirect and then at the new place, so the
  // followed requests are events 2 and 4.
  json same = peer.wait_event("http", 2);
  EXPECT_EQ(same["url"], "/same");
  EXPECT_EQ(same["method"], "POST");
  EXPECT_EQ(same["body"], "body");
  EXPECT_EQ(same["headers"]["authorization"], "Token secret");
  EXPECT_EQ(same["headers"]["cookie"], "session=1");

  // Another host name for the same server: they stay behind.
  r = post_and_wait(*client, url("/redirect?to=http://localhost:" + port + "/other"), cookie.value(), "body");
  ASSERT_TRUE(r.ok()) << r.error().reason;
  EXPECT_EQ(r.value(), 204);
  json other = peer.wait_event("http", 4);
  EXPECT_EQ(other["url"], "/other");
  EXPECT_EQ(other["method"], "POST");
  EXPECT_EQ(other["body"], "body");
  EXPECT_EQ(other["headers"]["host"], "localhost:" + port);
  EXPECT_FALSE(other["headers"].contains("authorization"));
  EXPECT_FALSE(other["headers"].contains("cookie"));
  EXPECT_EQ(other["headers"]["content-type"], "text/plain; charset=utf-8");
}

TEST_F(HttpClientTest, ManyConcurrentPostsCompleteOverReusedConnections) {
  auto client = make_client();
  ASSERT_TRUE(client);
  // One after another: one connection serves them all.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(post_and_wait(*client, url("/seq")).ok());
  EXPECT_EQ(peer.events("connection").size(), 1u);

  constexpr int kPosts = 64;
  // The first wave may open up to 64 connections beside the existing one. If the second wave
  // reused none of them, the total would go well past the limit of 65 checked at the end.
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::future<Result<long>>> results;
    for (int i = 0; i < kPosts; ++i) {
      auto promise = std::make_shared<std::promise<Result<long>>>();
      results.push_back(promise->get_future());
      client->post(url("/c"), {}, "m f=" + std::to_string(i) + "i",
                   [promise](Result<long> r) { promise->set_value(r); });
    }
    // Results are awaited only after the whole wave has been posted, so that its requests can
    // overlap.
    for (auto& f : results) {
      ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r.ok()) << r.error().reason;
      EXPECT_EQ(r.value(), 204);
    }
  }
  // 10 single posts and two waves of 64 make 138. Waiting for that many first gives the peer time
  // to report them; the exact count then shows that none was sent twice.
  peer.wait_event("http", 10 + 2 * kPosts);
  EXPECT_EQ(peer.events("http").size(), 10u + 2 * kPosts);
  // The second wave finds the first wave's connections in the pool.
  EXPECT_LE(peer.events("connection").size(), 1u + kPosts);
}

// A pending request holds a share of the client, so dropping the caller's share does not end it.
// The client may then be destroyed on the thread that ran the callback, and a thread cannot wait
// for its own end.
TEST_F(HttpClientTest, LastShareDroppedInsideCallback) {
  auto client = make_client();
  ASSERT_TRUE(client);
  auto promise = std::make_shared<std::promise<long>>();
  auto future = promise->get_future();
  std::weak_ptr<HttpClient> weak = client;
  client->post(url("/w"), {}, "", [promise](Result<long> r) { promise->set_value(r.ok() ? r.value() : -1); });
  client.reset();  // the request's own share is now the last one
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), 204);
  // The promise is set before the request has let go of its share, so the test polls, for 1000
  // rounds of 2 ms or about 2 s.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(weak.expired());
}

TEST_F(HttpClientTest, CallbackMayPostAgain) {
  auto client = make_client();
  ASSERT_TRUE(client);
  auto promise = std::make_shared<std::promise<long>>();
  auto future = promise->get_future();
  // A raw pointer is enough, since the test's own share keeps the client alive while it waits for
  // the second answer. Capturing a share would add another owner.
  HttpClient* raw = client.get();
  std::string second = url("/second");
  // Posting from inside a callback must not block: a client that held a lock while it ran
  // callbacks could hang here.
  client->post(url("/first"), {}, "", [raw, second, promise](Result<long>) {
    raw->post(second, {}, "", [promise](Result<long> r) { promise->set_value(r.ok() ? r.value() : -1); });
  });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get(), 204);
}

// A server that takes connections and never answers: a listening socket nobody accepts on.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. If a step fails,
  // port_ stays 0 and ok() is false. The kernel completes connections for a listening socket by
  // itself, so clients connect although nobody accepts.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    // The socket may be open even when a later step of the constructor failed, so this tests fd_
    // and not ok().
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool ok() const { return port_ != 0; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(HttpClientShutdown, EndsWaitingRequestsAsCancelledAndRefusesLaterOnes) {
  SilentServer server;
  ASSERT_TRUE(server.ok());
  auto client = make_client();
  ASSERT_TRUE(client);
  // Stays below the listen backlog of 64, so that every request can get its connection.
  constexpr int kPosts = 20;
  std::vector<std::future<Result<long>>> results;
  for (int i = 0; i < kPosts; ++i) {
    auto promise = std::make_shared<std::promise<Result<long>>>();
    results.push_back(promise->get_future());
    client->post(server.url("/w"), {}, "m f=1i", [promise](Result<long> r) { promise->set_value(r); });
  }
  // Gives the requests time to get under way. The check after it makes sure that none has ended
  // yet; otherwise the shutdown would have nothing to cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& f : results) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  client->shutdown();  // returns once the I/O thread has ended
  for (auto& f : results) {
    // Waits for zero seconds on purpose: the callbacks must have run by the time shutdown()
    // returns.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, Status::Cancelled);
  }
  // A post after shutdown completes at once, on the caller's thread.
  bool called = false;
  // Capturing called by reference works because the callback runs before post() returns.
  client->post(server.url("/w"), {}, "", [&](Result<long> r) {
    called = true;
    EXPECT_FALSE(r.ok());
  });
  EXPECT_TRUE(called);
  client->shutdown();  // idempotent
  // After shutdown no request holds a share any more, so the reset destroys the client at once and
  // no polling is needed, unlike in LastShareDroppedInsideCallback.
  std::weak_ptr<HttpClient> weak = client;
  client.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kdb::http
