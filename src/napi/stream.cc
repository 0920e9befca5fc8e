#include "napi/stream.h"

#include "napi/stream_core.h"

namespace kdb::napi {

namespace {

struct StreamState final : StreamCore {
  // Owned by the pull function and the thread-safe function; the cancel function joins once made.
  StreamState(napi_env env, std::unique_ptr<StreamSource> source)
      : StreamCore(env, 2), source(std::move(source)) {}

  std::unique_ptr<StreamSource> source;
  // Held only while a pull waits: the controller keeps the stream alive, so holding it for longer
  // would keep an abandoned stream (and everything behind it) for ever.
  napi_ref controller = nullptr;

  void drop_controller() {
    if (controller) napi_delete_reference(env, controller);
    controller = nullptr;
  }

 protected:
  void drop_source() override { source.reset(); }
  void drop_handles() override { drop_controller(); }
};

Result<void> call_controller(napi_env env, napi_value controller, const char* method, size_t argc,
                             napi_value* argv) {
  napi_value fn, ignored;
  TRY(check(napi_get_named_property(env, controller, method, &fn), "Failed to get the stream controller"));
  napi_status st = napi_call_function(env, controller, fn, argc, argv, &ignored);
  if (st != napi_ok) return pending_or(env, st, "Failed to call the stream controller");
  return {};
}

void arm_waker(StreamState* s) { s->source->on_ready(s->waker()); }

// One step of a pull: deliver the next item, the end, or the failure. Empty means "wait".
Result<StreamSource::Poll> step(napi_env env, StreamState* s, napi_value controller) {
  if (s->ended) return StreamSource::Poll::End;
  napi_value value = nullptr;
  Error error;
  auto poll = s->source->poll(env, &value, &error);
  switch (poll) {
    case StreamSource::Poll::Empty: return poll;
    case StreamSource::Poll::Item: TRY(call_controller(env, controller, "enqueue", 1, &value)); return poll;
    case StreamSource::Poll::End:
      s->ended = true;
      TRY(call_controller(env, controller, "close", 0, nullptr));
      return poll;
    case StreamSource::Poll::Failed: s->ended = true; return error;
  }
  return poll;
}

napi_value rejection_value(napi_env env, const Error& error) {
  napi_value reason = nullptr;
  if (error.status == Status::PendingException) {
    napi_get_and_clear_last_exception(env, &reason);
  } else {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &reason);
    } else {
      auto made = make_error(env, error);
      if (made.ok()) reason = made.value();
    }
  }
  if (reason == nullptr) napi_get_undefined(env, &reason);
  return reason;
}

// Settles the waiting pull and lets its hold on the controller and on the process go.
void settle_pending(napi_env env, StreamState* s, const Result<StreamSource::Poll>& r) {
  napi_deferred deferred = s->take_pending();
  s->drop_controller();
  if (deferred == nullptr) return;
  if (r.ok()) {
    napi_value undef;
    napi_get_undefined(env, &undef);
    napi_resolve_deferred(env, deferred, undef);
  } else {
    napi_reject_deferred(env, deferred, rejection_value(env, r.error()));
  }
}

// The channel woke the JavaScript thread: settle the waiting pull if its item has come.
void on_wake(napi_env env, napi_value, void* context, void*) {
  auto* s = static_cast<StreamState*>(static_cast<StreamCore*>(context));
  if (env == nullptr || s->pending == nullptr || s->controller == nullptr) return;
  napi_value controller;
  Result<StreamSource::Poll> r = StreamSource::Poll::End;
  if (napi_get_reference_value(env, s->controller, &controller) != napi_ok || controller == nullptr) {
    s->ended = true;
    r = generic_failure("Failed to get the stream controller");
  } else {
    r = step(env, s, controller);
    if (r.ok() && r.value() == StreamSource::Poll::Empty) {
      arm_waker(s);
      return;
    }
  }
  settle_pending(env, s, r);
  if (s->ended) s->release_native();
}

napi_value pull(napi_env env, napi_callback_info info) {
  return callback(env, info, 1, [](Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    auto* s = static_cast<StreamState*>(call.data());
    // A pull settled at once returns a settled promise; the host treats a plain `undefined` the
    // same way, so the common case (an item already queued) creates no promise at all.
    auto settle_now = [&](const Result<StreamSource::Poll>& r) -> Result<napi_value> {
      if (s->ended) s->release_native();
      if (r.ok()) return undefined(env);
      napi_value promise;
      napi_deferred deferred;
      TRY(check(napi_create_promise(env, &deferred, &promise), "Failed to create a promise"));
      napi_reject_deferred(env, deferred, rejection_value(env, r.error()));
      return promise;
    };
    if (s->ended || s->pending) return settle_now(StreamSource::Poll::End);
    napi_value controller = call.arg(0);
    auto r = step(env, s, controller);
    if (!r.ok() || r.value() != StreamSource::Poll::Empty) return settle_now(r);
    napi_value promise;
    napi_status st = napi_create_reference(env, controller, 1, &s->controller);
    if (st == napi_ok) st = napi_create_promise(env, &s->pending, &promise);
    if (st != napi_ok) {
      s->drop_controller();
      s->ended = true;
      return settle_now(host_error(st, "Failed to wait for the next item"));
    }
    s->hold_process();
    arm_waker(s);
    return promise;
  });
}

// The script cancelled the stream: the producer goes and a waiting pull lets the process go.
napi_value cancel(napi_env env, napi_callback_info info) {
  return callback(env, info, 1, [](Call& call) -> Result<napi_value> {
    auto* s = static_cast<StreamState*>(call.data());
    s->ended = true;
    settle_pending(call.env(), s, StreamSource::Poll::End);
    s->release_native();
    return undefined(call.env());
  });
}

void finalize_pull(napi_env, void* data, void*) {
  auto* s = static_cast<StreamState*>(data);
  s->abandon();
  s->drop_owner();
}

void finalize_cancel(napi_env, void* data, void*) { static_cast<StreamState*>(data)->drop_owner(); }

}  // namespace

Result<napi_value> make_readable_stream(napi_env env, std::unique_ptr<StreamSource> source) {
  napi_value stream_class = TRY(readable_stream_class(env));

  auto state = std::make_unique<StreamState>(env, std::move(source));
  TRY(state->start("korveldb stream", on_wake));
  StreamState* s = state.release();  // owned by the thread-safe function and the pull function

  napi_value pull_fn = nullptr, cancel_fn = nullptr;
  napi_status st = napi_create_function(env, "pull", NAPI_AUTO_LENGTH, pull, s, &pull_fn);
  if (st == napi_ok) st = napi_add_finalizer(env, pull_fn, s, finalize_pull, nullptr, nullptr);
  if (st != napi_ok) {
    finalize_pull(env, s, nullptr);
    return host_error(st, "Failed to create the stream's pull function");
  }
  // From here on the finalizers free the state.
  TRY(check(napi_create_function(env, "cancel", NAPI_AUTO_LENGTH, cancel, s, &cancel_fn),
            "Failed to create the stream's cancel function"));
  TRY(check(napi_add_finalizer(env, cancel_fn, s, finalize_cancel, nullptr, nullptr),
            "Failed to create the stream's cancel function"));
  ++s->owners;
  napi_value underlying = TRY(new_object(env));
  TRY(set_named(env, underlying, "pull", pull_fn));
  TRY(set_named(env, underlying, "cancel", cancel_fn));
  napi_value stream;
  st = napi_new_instance(env, stream_class, 1, &underlying, &stream);
  if (st != napi_ok) return pending_or(env, st, "Failed to create a ReadableStream");
  return stream;
}

}  // namespace kdb::napi
