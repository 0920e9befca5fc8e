#pragma once
// What the native side of a web ReadableStream shares whatever it delivers: the thread-safe function
// by which a source's waker reaches the JavaScript thread, the environment cleanup hook, the owner
// count, and the release of the source. The stream's JavaScript functions and the thread-safe
// function own it; the host may finalize them in any order (or, at teardown, only after the cleanup
// hook), so the state goes with the last owner.

#include <functional>
#include <memory>
#include <mutex>

#include "napi/napi.h"

namespace kdb::napi {

// The host's global ReadableStream, read anew at each call.
Result<napi_value> readable_stream_class(napi_env env);

struct StreamCore {
  StreamCore(napi_env env, int owners) : env(env), owners(owners) {}
  virtual ~StreamCore() = default;
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // Creates the thread-safe function (which holds the process only while a read waits) with this as
  // its context, and registers the cleanup hook. On failure the caller still owns the state.
  Result<void> start(const char* name, napi_threadsafe_function_call_js on_wake);

  // A one-shot waker for the source; it may fire on any thread, even after the stream is gone.
  std::function<void()> waker() const;
  // A read that waits keeps the process alive until it is settled.
  void hold_process();
  // Takes the waiting read's promise (if any) and lets its hold on the process go.
  napi_deferred take_pending();
  // Lets go of everything native behind the stream: the source (and with it the producer's call)
  // and the thread-safe function. Idempotent; needs no JavaScript.
  void release_native();
  // The stream's reading function was finalized, or its environment is going away: a waiting read
  // is left unsettled and the native side is released.
  void abandon();
  void drop_owner();

  napi_env env;
  napi_deferred pending = nullptr;  // the promise of a read that waits for the source
  bool ended = false;
  // The stream's JavaScript functions and the thread-safe function.
  int owners;

 protected:
  virtual void drop_source() = 0;
  // Drops the JavaScript handles the state holds beyond `pending`.
  virtual void drop_handles() {}

 private:
  struct WakeLink {
    std::mutex mutex;
    napi_threadsafe_function tsfn = nullptr;
  };
  static void on_env_cleanup(void* data);
  static void finalize_tsfn(napi_env, void* data, void*);
  void unlink();

  std::shared_ptr<WakeLink> link_ = std::make_shared<WakeLink>();
  napi_threadsafe_function tsfn_ = nullptr;
  bool tsfn_released_ = false;
  bool hooked_ = false;  // the environment cleanup hook is registered
};

}  // namespace kdb::napi
