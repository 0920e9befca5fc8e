#include "napi/row_stream.h"

#include <mutex>

namespace kdb::napi {

namespace {

// `take()` gives a number of rows granted, the next batch's row builder, undefined at the end, or a
// promise that settles once one of those is ready; it throws the stream's failure.
constexpr const char kPullSource[] = R"JS((function (take, release) {
  'use strict';
  let build = null;
  let next = 0;
  let left = 0;
  let done = false;
  function pull(controller) {
    if (done) return;
    while (left === 0) {
      const r = take();
      if (typeof r === 'number') {
        left = r;
      } else if (typeof r === 'function') {
        build = r;
        next = 0;
      } else if (r === undefined) {
        done = true;
        build = null;
        controller.close();
        return;
      } else {
        return r.then(() => pull(controller));
      }
    }
    left--;
    controller.enqueue(build(next++));
  }
  function cancel() {
    done = true;
    build = null;
    release();
  }
  return { pull, cancel };
}))JS";

// Shared with the source's waker, which may fire on any thread, even after the stream is gone.
struct WakeLink {
  std::mutex mutex;
  napi_threadsafe_function tsfn = nullptr;
};

struct RowStreamState {
  napi_env env = nullptr;
  std::unique_ptr<RowSource> source;
  std::shared_ptr<WakeLink> link = std::make_shared<WakeLink>();
  napi_threadsafe_function tsfn = nullptr;
  bool tsfn_released = false;
  napi_deferred pending = nullptr;  // the promise of a take that waits
  bool ended = false;
  bool hooked = false;  // the environment cleanup hook is registered
  // Owned by the take and release functions and by the thread-safe function; the host may finalize
  // them in any order (or, at teardown, only after the cleanup hook), so the state goes with the last.
  int owners = 3;
};

void on_env_cleanup(void* data);

void drop_owner(RowStreamState* s) {
  if (--s->owners > 0) return;
  if (s->hooked) napi_remove_env_cleanup_hook(s->env, on_env_cleanup, s);
  delete s;
}

// Lets go of everything native behind the stream: the source (its receiver, and with it the
// producer's call) and the thread-safe function. Idempotent; needs no JavaScript.
void release_native(RowStreamState* s) {
  s->ended = true;
  s->source.reset();
  if (!s->tsfn_released) {
    s->tsfn_released = true;
    {
      std::lock_guard<std::mutex> lock(s->link->mutex);
      s->link->tsfn = nullptr;
    }
    napi_release_threadsafe_function(s->tsfn, napi_tsfn_release);
  }
}

// A Worker's environment is going away: no JavaScript runs any more and a waiting take is left
// unsettled; the native side is released now, whether or not the finalizers run afterwards.
void on_env_cleanup(void* data) {
  auto* s = static_cast<RowStreamState*>(data);
  s->hooked = false;
  s->pending = nullptr;
  release_native(s);
}

void arm_waker(RowStreamState* s) {
  std::weak_ptr<WakeLink> weak = s->link;
  s->source->on_ready([weak] {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->tsfn) napi_call_threadsafe_function(link->tsfn, nullptr, napi_tsfn_nonblocking);
  });
}

// Settles the waiting take (`pull` then asks again) and lets its hold on the process go.
void settle_pending(napi_env env, RowStreamState* s) {
  napi_deferred deferred = s->pending;
  s->pending = nullptr;
  if (!s->tsfn_released) napi_unref_threadsafe_function(env, s->tsfn);
  if (deferred == nullptr) return;
  napi_value undef;
  napi_get_undefined(env, &undef);
  napi_resolve_deferred(env, deferred, undef);
}

// The source woke the JavaScript thread.
void on_wake(napi_env env, napi_value, void* context, void*) {
  auto* s = static_cast<RowStreamState*>(context);
  if (env == nullptr || s->pending == nullptr) return;
  settle_pending(env, s);
}

napi_value take(napi_env env, napi_callback_info info) {
  return callback(env, info, 0, [](Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    auto* s = static_cast<RowStreamState*>(call.data());
    if (s->ended || !s->source || s->pending) return undefined(env);
    uint32_t count = 0;
    napi_value value = nullptr;
    Error error;
    switch (s->source->take(env, &count, &value, &error)) {
      case RowSource::Take::Grant: {
        napi_value n;
        TRY(check(napi_create_uint32(env, count, &n), "Failed to create a number"));
        return n;
      }
      case RowSource::Take::Builder:
        return value;
      case RowSource::Take::End:
        release_native(s);
        return undefined(env);
      case RowSource::Take::Failed:
        release_native(s);
        return error;
      case RowSource::Take::Empty:
        break;
    }
    napi_value promise;
    napi_status st = napi_create_promise(env, &s->pending, &promise);
    if (st != napi_ok) {
      s->pending = nullptr;
      release_native(s);
      return host_error(st, "Failed to wait for the next item");
    }
    napi_ref_threadsafe_function(env, s->tsfn);  // a waiting read keeps the process alive
    arm_waker(s);
    return promise;
  });
}

// The script cancelled the stream: the producer goes and a waiting take lets the process go.
napi_value release(napi_env env, napi_callback_info info) {
  return callback(env, info, 0, [](Call& call) -> Result<napi_value> {
    auto* s = static_cast<RowStreamState*>(call.data());
    s->ended = true;
    settle_pending(call.env(), s);
    release_native(s);
    return undefined(call.env());
  });
}

void finalize_take(napi_env, void* data, void*) {
  auto* s = static_cast<RowStreamState*>(data);
  s->pending = nullptr;
  release_native(s);
  drop_owner(s);
}

void finalize_release(napi_env, void* data, void*) { drop_owner(static_cast<RowStreamState*>(data)); }

void finalize_state(napi_env, void* data, void*) {
  auto* s = static_cast<RowStreamState*>(data);
  {
    std::lock_guard<std::mutex> lock(s->link->mutex);
    s->link->tsfn = nullptr;
  }
  s->tsfn_released = true;
  drop_owner(s);
}

}  // namespace

Result<napi_value> make_row_stream(napi_env env, std::unique_ptr<RowSource> source) {
  napi_value global, stream_class;
  TRY(check(napi_get_global(env, &global), "Failed to get the global object"));
  TRY(check(napi_get_named_property(env, global, "ReadableStream", &stream_class),
            "Failed to get ReadableStream"));
  if (is_undefined(env, stream_class)) {
    return generic_failure("ReadableStream is not supported in this Node.js version");
  }
  napi_value make_source = TRY(environment_function(env, kPullSource));

  auto state = std::make_unique<RowStreamState>();
  state->env = env;
  state->source = std::move(source);
  napi_value name;
  TRY(check(napi_create_string_utf8(env, "korveldb row stream", NAPI_AUTO_LENGTH, &name),
            "Failed to create a stream"));
  TRY(check(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, state.get(), finalize_state,
                                            state.get(), on_wake, &state->tsfn),
            "Failed to create a threadsafe function"));
  RowStreamState* s = state.release();  // owned by the thread-safe function and the two functions
  s->link->tsfn = s->tsfn;
  napi_unref_threadsafe_function(env, s->tsfn);
  s->hooked = napi_add_env_cleanup_hook(env, on_env_cleanup, s) == napi_ok;

  napi_value fns[2] = {nullptr, nullptr};
  napi_status st = napi_create_function(env, "take", NAPI_AUTO_LENGTH, take, s, &fns[0]);
  if (st == napi_ok) st = napi_add_finalizer(env, fns[0], s, finalize_take, nullptr, nullptr);
  if (st != napi_ok) {
    --s->owners;  // the release function will not exist
    finalize_take(env, s, nullptr);
    return host_error(st, "Failed to create the stream's pull function");
  }
  // From here on the finalizers free the state.
  st = napi_create_function(env, "release", NAPI_AUTO_LENGTH, release, s, &fns[1]);
  if (st == napi_ok) st = napi_add_finalizer(env, fns[1], s, finalize_release, nullptr, nullptr);
  if (st != napi_ok) {
    release_native(s);
    drop_owner(s);
    return host_error(st, "Failed to create the stream's cancel function");
  }
  napi_value undef, underlying, stream;
  napi_get_undefined(env, &undef);
  st = napi_call_function(env, undef, make_source, 2, fns, &underlying);
  if (st != napi_ok) return pending_or(env, st, "Failed to create the stream's pull function");
  st = napi_new_instance(env, stream_class, 1, &underlying, &stream);
  if (st != napi_ok) return pending_or(env, st, "Failed to create a ReadableStream");
  return stream;
}

}  // namespace kdb::napi
