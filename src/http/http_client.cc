#include "http/http_client.h"

#include <curl/curl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kdb::http {
namespace {

constexpr long kMaxRedirects = 10;
// curl's connect phase has a default limit of 300 s; the write path has no time limit of its own.
// A year, or the most a 32-bit `long` holds (24.8 days) where that is curl's `long`.
constexpr long kNoConnectLimitMs =
    long(std::min<int64_t>(int64_t{365} * 24 * 3600 * 1000, std::numeric_limits<long>::max()));
constexpr long kIdleConnections = 256;
// Where systems keep their trust anchors when no variable names them: the bundle files of the
// common distributions, then the hashed directories (Android's first).
constexpr const char* kWellKnownCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
constexpr const char* kWellKnownCertDirs[] = {"/system/etc/security/cacerts", "/etc/ssl/certs",
                                              "/etc/pki/tls/certs"};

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

// The place `variable` names, or else the first of `known` that exists.
template <std::size_t N>
void add_named_or_first(std::vector<std::string>& out, const char* variable, const char* const (&known)[N],
                        bool dir) {
  if (auto named = env(variable)) return out.push_back(*named);
  for (const char* path : known)
    if (exists(path, dir)) return out.push_back(path);
}

// The path with links resolved, so that one place named twice is read once.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

void add_unique(std::vector<std::string>& list, const std::string& path) {
  std::string real = real_path(path);
  for (const auto& seen : list)
    if (real_path(seen) == real) return;
  list.push_back(path);
}

// A value of blanks and tabs only is an empty field value on the wire (HTTP drops the white space
// around a value), but it must still be sent.
bool is_blank(std::string_view value) {
  for (char c : value)
    if (c != ' ' && c != '\t') return false;
  return true;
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

// Certificates read from bundle files; shared, never changed once read.
using CertList = std::shared_ptr<const std::vector<X509*>>;

// What says that a file is still the one read before: its path, identity, size and time of change.
std::string file_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return path + "|-";
  return path + "|" + std::to_string(st.st_dev) + "|" + std::to_string(st.st_ino) + "|" +
         std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

CertList read_certs(const std::vector<std::string>& files) {
  auto* list = new std::vector<X509*>();
  CertList certs(list, [](const std::vector<X509*>* l) {
    for (X509* cert : *l) X509_free(cert);
    delete l;
  });
  X509_STORE* store = X509_STORE_new();
  if (!store) return certs;
  // A file that cannot be read or holds no certificate adds nothing; the others still count.
  for (const auto& file : files) X509_STORE_load_file(store, file.c_str());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert && X509_up_ref(cert)) list->push_back(cert);
  }
  X509_STORE_free(store);
  ERR_clear_error();
  return certs;
}

// Parsing a system bundle takes some 20 ms, so the certificates of the files last read are kept and
// reused while every file is unchanged. Never freed: it may be used until the process ends.
CertList certs_of(const std::vector<std::string>& files) {
  struct Cache {
    std::mutex mutex;
    std::string key;
    CertList certs;
  };
  static Cache* cache = new Cache;
  std::string key;
  for (const auto& file : files) key += file_identity(file) + "\n";
  std::lock_guard lock(cache->mutex);
  if (!cache->certs || cache->key != key) {
    cache->certs = read_certs(files);
    cache->key = std::move(key);
  }
  return cache->certs;
}

// The trust anchors of one client, added to every TLS connection it opens.
struct TrustStore {
  CertList certs;
  std::vector<std::string> dirs;

  void load(const TrustLocations& where) {
    certs = certs_of(where.files);
    dirs = where.dirs;
  }

  // Adds the anchors to the store of a connection's TLS context, beside whatever curl put there.
  void add_to(SSL_CTX* ctx) const {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store) return;
    if (certs)
      for (X509* cert : *certs) X509_STORE_add_cert(store, cert);
    // Hashed directories are read lazily, as certificates are looked up.
    for (const auto& dir : dirs) X509_STORE_load_path(store, dir.c_str());
    ERR_clear_error();
  }
};

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  static_cast<const TrustStore*>(user)->add_to(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

}  // namespace

TrustLocations find_trust_locations() {
  TrustLocations out;
  // The named bundle and directory, or else the first well-known one of each kind...
  add_named_or_first(out.files, "SSL_CERT_FILE", kWellKnownCertFiles, false);
  add_named_or_first(out.dirs, "SSL_CERT_DIR", kWellKnownCertDirs, true);
  // ...and OpenSSL's own default places in every case: a variable adds to the store, never
  // narrows it.
  if (const char* f = X509_get_default_cert_file(); f && exists(f, false)) add_unique(out.files, f);
  if (const char* d = X509_get_default_cert_dir(); d && exists(d, true)) add_unique(out.dirs, d);
  return out;
}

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
  TrustStore trust;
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
      // "name:" with nothing but white space after it would tell curl to drop the header (and the
      // default of that name with it); "name;" sends it with an empty value.
      std::string line = is_blank(value) ? name + ";" : name + ": " + value;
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
    // The trust store is ours (read when the client was made), added to each TLS context.
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context));
    set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &trust));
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
    // A response counts only once its whole head (status line and headers) has arrived: curl
    // reports a status line followed by a closed connection as a success.
    bool answered = request->headers_complete && request->seen_status >= 200 &&
                    (code == CURLE_OK || !is_followed_redirect(request->seen_status));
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
  loop->trust.load(find_trust_locations());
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
