#include "napi/row_stream.h"

#include <mutex>

namespace kdb::napi {

namespace {

// `take()` gives a number of rows granted, the next batch's row builder, undefined at the end, or a
// promise that settles once one of those is ready; it throws the stream's failure.
constexpr const char kPullSource[] = R"JS((function (take) {
  'use strict';
  let build = null;
  let next = 0;
  let left = 0;
  function pull(controller) {
    while (left === 0) {
      const r = take();
      if (typeof r === 'number') {
        left = r;
      } else if (typeof r === 'function') {
        build = r;
        next = 0;
      } else if (r === undefined) {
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
  return { pull };
}))JS";

// Shared with the source's waker, which may fire on any thread, even after the stream is gone.
struct WakeLink {
  std::mutex mutex;
  napi_threadsafe_function tsfn = nullptr;
};

struct RowStreamState {
  std::unique_ptr<RowSource> source;
  std::shared_ptr<WakeLink> link = std::make_shared<WakeLink>();
  napi_threadsafe_function tsfn = nullptr;
  napi_deferred pending = nullptr;  // the promise of a take that waits
  bool ended = false;
  bool js_gone = false;
  // Owned by the take function and by the thread-safe function; at teardown the host may finalize
  // them in either order, so the state goes with the second.
  int owners = 2;
  bool tsfn_alive = true;
};

void drop_owner(RowStreamState* s) {
  if (--s->owners == 0) delete s;
}

// The source is released once the stream has closed or failed: a result task then sees a gone
// consumer and reads its server stream to the end.
void finish(RowStreamState* s) {
  s->ended = true;
  s->source.reset();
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

// The source woke the JavaScript thread: the waiting take's promise settles and `pull` asks again.
void on_wake(napi_env env, napi_value, void* context, void*) {
  auto* s = static_cast<RowStreamState*>(context);
  if (env == nullptr || s->js_gone || s->pending == nullptr) return;
  napi_deferred deferred = s->pending;
  s->pending = nullptr;
  napi_unref_threadsafe_function(env, s->tsfn);
  napi_value undef;
  napi_get_undefined(env, &undef);
  napi_resolve_deferred(env, deferred, undef);
}

napi_value take(napi_env env, napi_callback_info info) {
  return callback(env, info, 0, [](Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    auto* s = static_cast<RowStreamState*>(call.data());
    if (s->ended || !s->source) return undefined(env);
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
        finish(s);
        return undefined(env);
      case RowSource::Take::Failed:
        finish(s);
        return error;
      case RowSource::Take::Empty:
        break;
    }
    napi_value promise;
    TRY(check(napi_create_promise(env, &s->pending, &promise), "Failed to create a promise"));
    napi_ref_threadsafe_function(env, s->tsfn);  // a waiting read keeps the process alive
    arm_waker(s);
    return promise;
  });
}

void finalize_take(napi_env, void* data, void*) {
  auto* s = static_cast<RowStreamState*>(data);
  s->js_gone = true;
  s->source.reset();
  if (s->tsfn_alive) {
    {
      std::lock_guard<std::mutex> lock(s->link->mutex);
      s->link->tsfn = nullptr;
    }
    napi_release_threadsafe_function(s->tsfn, napi_tsfn_release);
  }
  drop_owner(s);
}

void finalize_state(napi_env, void* data, void*) {
  auto* s = static_cast<RowStreamState*>(data);
  {
    std::lock_guard<std::mutex> lock(s->link->mutex);
    s->link->tsfn = nullptr;
  }
  s->tsfn_alive = false;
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
  state->source = std::move(source);
  napi_value name;
  TRY(check(napi_create_string_utf8(env, "korveldb row stream", NAPI_AUTO_LENGTH, &name),
            "Failed to create a stream"));
  TRY(check(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, state.get(), finalize_state,
                                            state.get(), on_wake, &state->tsfn),
            "Failed to create a threadsafe function"));
  RowStreamState* s = state.release();  // owned by the thread-safe function and the take function
  s->link->tsfn = s->tsfn;
  napi_unref_threadsafe_function(env, s->tsfn);

  napi_value take_fn = nullptr;
  napi_status st = napi_create_function(env, "take", NAPI_AUTO_LENGTH, take, s, &take_fn);
  if (st == napi_ok) st = napi_add_finalizer(env, take_fn, s, finalize_take, nullptr, nullptr);
  if (st != napi_ok) {
    finalize_take(env, s, nullptr);
    return host_error(st, "Failed to create the stream's pull function");
  }
  napi_value undef, underlying, stream;
  napi_get_undefined(env, &undef);
  st = napi_call_function(env, undef, make_source, 1, &take_fn, &underlying);
  if (st != napi_ok) return pending_or(env, st, "Failed to create the stream's pull function");
  st = napi_new_instance(env, stream_class, 1, &underlying, &stream);
  if (st != napi_ok) return pending_or(env, st, "Failed to create a ReadableStream");
  return stream;
}

}  // namespace kdb::napi
