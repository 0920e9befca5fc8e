#include "http/http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kdb::http {
namespace {

constexpr long kMaxRedirects = 10;
// curl's connect phase has a default limit of 300 s; the write path has no time limit of its own.
constexpr long kNoConnectLimitMs = 365L * 24 * 3600 * 1000;
constexpr long kIdleConnections = 256;
constexpr const char* kAndroidCertDir = "/system/etc/security/cacerts";

std::once_flag g_curl_init;
bool g_curl_ready = false;

Error cancelled() { return Error(Status::Cancelled, ""); }

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

bool exists(const char* path, bool dir) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_header_name(text.substr(0, prefix.size()), prefix);
}

bool has_header(const HeaderMap& headers, std::string_view name) {
  for (const auto& entry : headers)
    if (same_header_name(entry.first, name)) return true;
  return false;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

// One request in flight. Owned by the loop; touched only on the I/O thread once submitted.
struct Request {
  std::shared_ptr<HttpClient> owner;  // the request's share of the client
  std::string url;
  HeaderMap headers;
  std::string body;
  PostDone done;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  long seen_status = 0;
  bool headers_complete = false;

  ~Request() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

namespace {

// Follows the response heads as they arrive, so that a response whose body fails after its head
// has been read still counts as an answer: the body is never used.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<Request*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    std::size_t sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    request->seen_status = status;
    request->headers_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    request->headers_complete = true;
  }
  return size * count;
}

}  // namespace

struct HttpClient::Loop {
  CURLM* multi = nullptr;
  HeaderMap defaults;
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  std::optional<std::string> http_proxy;  // upper-case HTTP_PROXY, which curl itself ignores

  std::mutex mutex;
  std::vector<std::unique_ptr<Request>> queue;  // guarded by mutex
  bool stopping = false;                        // guarded by mutex
  bool aborting = false;                        // guarded by mutex: end the requests, do not wait
  bool exited = false;                          // guarded by mutex: the I/O thread has left run()

  std::unordered_map<CURL*, std::unique_ptr<Request>> active;  // I/O thread only
  std::thread::id io_thread;

  ~Loop() {
    if (multi) curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Request> request) {
    {
      std::lock_guard lock(mutex);
      if (!exited && !aborting) {
        queue.push_back(std::move(request));
        // Under the lock: once the I/O thread has exited, the multi handle is gone.
        curl_multi_wakeup(multi);
        return;
      }
    }
    complete(std::move(request), cancelled());
  }

  void stop(bool abort) {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      aborting = aborting || abort;
      if (!exited) curl_multi_wakeup(multi);
    }
  }

  void run() {
    io_thread = std::this_thread::get_id();
    std::vector<std::unique_ptr<Request>> incoming;
    for (;;) {
      bool stop_now, abort_now;
      {
        std::lock_guard lock(mutex);
        incoming.swap(queue);
        stop_now = stopping;
        abort_now = aborting;
      }
      if (abort_now) {
        for (auto& request : incoming) complete(std::move(request), cancelled());
        incoming.clear();
        abort_all();
        std::lock_guard lock(mutex);
        if (queue.empty()) return exit_locked();
        continue;
      }
      for (auto& request : incoming) start(std::move(request));
      incoming.clear();
      // Every request holds a share of the client, so stopping implies that none is left.
      if (stop_now && active.empty()) {
        std::lock_guard lock(mutex);
        if (queue.empty()) return exit_locked();
        continue;
      }

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // A submission or the stop request wakes the poll; curl's own timers shorten it.
      curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
    }
  }

  void exit_locked() {
    exited = true;
    curl_multi_cleanup(multi);
    multi = nullptr;
  }

  // Sets the request up on its easy handle and hands it to the multi handle.
  void start(std::unique_ptr<Request> request) {
    CURL* easy = curl_easy_init();
    if (!easy) return complete(std::move(request), cancelled());
    request->easy = easy;

    const HeaderMap& extra = request->headers;
    HeaderMap lines_of = extra;
    for (const auto& entry : defaults)
      if (!has_header(extra, entry.first)) lines_of.push_back(entry);
    if (!has_header(lines_of, "accept")) lines_of.emplace_back("accept", "*/*");
    bool ask_gzip = !has_header(lines_of, "accept-encoding") && !has_header(lines_of, "range");
    curl_slist* list = nullptr;
    for (const auto& [name, value] : lines_of) {
      // "name:" alone would tell curl to drop the header; "name;" sends it with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (!next) {
        curl_slist_free_all(list);
        return complete(std::move(request), cancelled());
      }
      list = next;
    }
    if (!has_header(lines_of, "expect")) {
      // curl would otherwise wait for "100 Continue" before sending a large body.
      curl_slist* next = curl_slist_append(list, "Expect:");
      if (next) list = next;
    }
    request->header_list = list;

    bool ok = true;
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_PRIVATE, request.get()));
    set(curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->body.data()));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size())));
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list));
    if (ask_gzip) set(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects));
    set(curl_easy_setopt(easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL)));
    // Credentials stay with the host they were given for: curl drops a custom "authorization" and
    // "cookie" on a redirect to another host unless told otherwise, and we never tell it.
    set(curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L));
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectLimitMs));
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file ? ca_file->c_str() : nullptr));
    set(curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir ? ca_dir->c_str() : nullptr));
    if (http_proxy && starts_with_nocase(request->url, "http:"))
      set(curl_easy_setopt(easy, CURLOPT_PROXY, http_proxy->c_str()));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, request.get()));
    if (!ok) return complete(std::move(request), cancelled());

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return complete(std::move(request), cancelled());
    active.emplace(easy, std::move(request));
  }

  // Removes every transfer and completes its request with Cancelled.
  void abort_all() {
    auto requests = std::move(active);
    active.clear();
    for (auto& [easy, request] : requests) {
      curl_multi_remove_handle(multi, easy);
      complete(std::move(request), cancelled());
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    std::unique_ptr<Request> request = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    bool answered = code == CURLE_OK || (request->headers_complete && request->seen_status >= 200 &&
                                         !is_followed_redirect(request->seen_status));
    if (code != CURLE_OK) status = request->seen_status;
    complete(std::move(request), answered && status > 0 ? Result<long>(status) : Result<long>(cancelled()));
  }

  // Runs the callback with no lock held, then drops the request and with it its share of the
  // client, which may be the last one: ~HttpClient then runs here, on the I/O thread.
  static void complete(std::unique_ptr<Request> request, Result<long> result) {
    PostDone done = std::move(request->done);
    std::shared_ptr<HttpClient> owner = std::move(request->owner);
    request.reset();
    if (done) {
      try {
        done(std::move(result));
      } catch (...) {
      }
    }
    done = nullptr;
    owner.reset();
  }
};

HttpClient::HttpClient(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

void HttpClient::shutdown() {
  loop_->stop(true);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

HttpClient::~HttpClient() {
  loop_->stop(false);
  if (!thread_.joinable()) return;
  // The last share can be dropped by a callback on the I/O thread itself, which cannot join
  // itself; the thread keeps the loop alive and ends on its own right after.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HeaderMap default_headers) {
  std::call_once(g_curl_init, [] { g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!g_curl_ready) return generic_failure("failed to create the HTTP client: curl did not initialise");

  auto loop = std::make_shared<Loop>();
  loop->multi = curl_multi_init();
  if (!loop->multi) return generic_failure("failed to create the HTTP client: no multi handle");
  // curl sizes its idle pool by the transfers in progress, so the tail of a burst would close the
  // connections that the next burst needs. Keep them (curl still drops ones idle for two minutes).
  curl_multi_setopt(loop->multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
  loop->defaults = std::move(default_headers);

  // The trust store of the write path, read once now.
  auto file = env("SSL_CERT_FILE");
  auto dir = env("SSL_CERT_DIR");
  if (file || dir) {
    loop->ca_file = file;
    loop->ca_dir = dir;
  } else if (exists(kAndroidCertDir, true)) {
    loop->ca_dir = kAndroidCertDir;
  } else {
    if (const char* f = X509_get_default_cert_file(); f && exists(f, false)) loop->ca_file = f;
    if (const char* d = X509_get_default_cert_dir(); d && exists(d, true)) loop->ca_dir = d;
  }
  // curl reads only the lower-case http_proxy, because a CGI server sets HTTP_PROXY from a
  // request header. Outside CGI (no REQUEST_METHOD) the upper-case form is honoured too.
  if (!env("REQUEST_METHOD") && !env("http_proxy")) loop->http_proxy = env("HTTP_PROXY");

  std::shared_ptr<HttpClient> client(new HttpClient(loop));
  try {
    client->thread_ = std::thread([loop] { loop->run(); });
  } catch (...) {
    return generic_failure("failed to create the HTTP client: no I/O thread");
  }
  return client;
}

void HttpClient::post(std::string url, HeaderMap extra_headers, std::string body, PostDone done) {
  std::unique_ptr<Request> request;
  try {
    request = std::make_unique<Request>();
    request->owner = shared_from_this();
    request->url = std::move(url);
    request->headers = std::move(extra_headers);
    request->body = std::move(body);
    request->done = std::move(done);
  } catch (...) {
    if (request && request->done) {
      Loop::complete(std::move(request), cancelled());
    } else if (done) {
      try {
        done(cancelled());
      } catch (...) {
      }
    }
    return;
  }
  loop_->submit(std::move(request));
}

Result<std::shared_ptr<HttpClient>> build_http_client(std::string token) {
  TRY(check_token(token));
  HeaderMap defaults;
  defaults.reserve(2);
  defaults.emplace_back("authorization", "Token " + token);
  defaults.emplace_back("content-type", "text/plain; charset=utf-8");
  return HttpClient::create(std::move(defaults));
}

}  // namespace kdb::http
