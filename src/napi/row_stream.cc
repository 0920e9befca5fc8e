#include "napi/row_stream.h"

#include "napi/stream_core.h"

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

struct RowStreamState final : StreamCore {
  // Owned by the take and release functions and by the thread-safe function.
  RowStreamState(napi_env env, std::unique_ptr<RowSource> source)
      : StreamCore(env, 3), source(std::move(source)) {}

  std::unique_ptr<RowSource> source;

 protected:
  void drop_source() override { source.reset(); }
};

void arm_waker(RowStreamState* s) { s->source->on_ready(s->waker()); }

// Settles the waiting take (`pull` then asks again) and lets its hold on the process go.
void settle_pending(napi_env env, RowStreamState* s) {
  napi_deferred deferred = s->take_pending();
  if (deferred == nullptr) return;
  napi_value undef;
  napi_get_undefined(env, &undef);
  napi_resolve_deferred(env, deferred, undef);
}

// The source woke the JavaScript thread.
void on_wake(napi_env env, napi_value, void* context, void*) {
  auto* s = static_cast<RowStreamState*>(static_cast<StreamCore*>(context));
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
      case RowSource::Take::Builder: return value;
      case RowSource::Take::End: s->release_native(); return undefined(env);
      case RowSource::Take::Failed: s->release_native(); return error;
      case RowSource::Take::Empty: break;
    }
    napi_value promise;
    napi_status st = napi_create_promise(env, &s->pending, &promise);
    if (st != napi_ok) {
      s->pending = nullptr;
      s->release_native();
      return host_error(st, "Failed to wait for the next item");
    }
    s->hold_process();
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
    s->release_native();
    return undefined(call.env());
  });
}

void finalize_take(napi_env, void* data, void*) {
  auto* s = static_cast<RowStreamState*>(data);
  s->abandon();
  s->drop_owner();
}

void finalize_release(napi_env, void* data, void*) { static_cast<RowStreamState*>(data)->drop_owner(); }

}  // namespace

Result<napi_value> make_row_stream(napi_env env, std::unique_ptr<RowSource> source) {
  napi_value stream_class = TRY(readable_stream_class(env));
  napi_value make_source = TRY(environment_function(env, kPullSource));

  auto state = std::make_unique<RowStreamState>(env, std::move(source));
  TRY(state->start("korveldb row stream", on_wake));
  RowStreamState* s = state.release();  // owned by the thread-safe function and the two functions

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
    s->release_native();
    s->drop_owner();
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
