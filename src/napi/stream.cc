#include "napi/stream.h"

#include <mutex>

namespace kdb::napi {

namespace {

// Shared with the channel's waker, which may fire on any thread, even after the stream is gone.
struct WakeLink {
  std::mutex mutex;
  napi_threadsafe_function tsfn = nullptr;
};

struct StreamState {
  std::unique_ptr<StreamSource> source;
  std::shared_ptr<WakeLink> link = std::make_shared<WakeLink>();
  napi_threadsafe_function tsfn = nullptr;
  napi_ref controller = nullptr;
  napi_ref enqueue = nullptr;
  napi_ref close = nullptr;
  napi_deferred pending = nullptr;  // the promise of a pull that waits for the channel
  bool ended = false;
  bool js_gone = false;
  // Owned by the pull function and by the thread-safe function; at teardown the host may finalize
  // them in either order, so the state goes with the second.
  int owners = 2;
  bool tsfn_alive = true;
};

void drop_owner(StreamState* s) {
  if (--s->owners == 0) delete s;
}

void drop_refs(napi_env env, StreamState* s) {
  for (napi_ref* r : {&s->controller, &s->enqueue, &s->close}) {
    if (*r) napi_delete_reference(env, *r);
    *r = nullptr;
  }
}

// The receiver is released once the stream has closed or failed: a result task then sees a gone
// consumer and reads its server stream to the end.
void finish(StreamState* s) {
  s->ended = true;
  s->source.reset();
}

Result<void> call_controller(napi_env env, StreamState* s, napi_ref fn_ref, size_t argc, napi_value* argv) {
  napi_value controller, fn, ignored;
  TRY(check(napi_get_reference_value(env, s->controller, &controller), "Failed to get the stream controller"));
  TRY(check(napi_get_reference_value(env, fn_ref, &fn), "Failed to get the stream controller"));
  napi_status st = napi_call_function(env, controller, fn, argc, argv, &ignored);
  if (st != napi_ok) return pending_or(env, st, "Failed to call the stream controller");
  return {};
}

Result<void> remember_controller(napi_env env, StreamState* s, napi_value controller) {
  if (s->controller) return {};
  napi_value enqueue, close;
  TRY(check(napi_get_named_property(env, controller, "enqueue", &enqueue), "Failed to get `enqueue`"));
  TRY(check(napi_get_named_property(env, controller, "close", &close), "Failed to get `close`"));
  TRY(check(napi_create_reference(env, controller, 1, &s->controller), "Failed to keep the controller"));
  TRY(check(napi_create_reference(env, enqueue, 1, &s->enqueue), "Failed to keep the controller"));
  TRY(check(napi_create_reference(env, close, 1, &s->close), "Failed to keep the controller"));
  return {};
}

void arm_waker(StreamState* s) {
  std::weak_ptr<WakeLink> weak = s->link;
  s->source->on_ready([weak] {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->tsfn) napi_call_threadsafe_function(link->tsfn, nullptr, napi_tsfn_nonblocking);
  });
}

// One step of a pull: deliver the next item, the end, or the failure. Empty means "wait".
Result<StreamSource::Poll> step(napi_env env, StreamState* s) {
  if (s->ended) return StreamSource::Poll::End;
  napi_value value = nullptr;
  Error error;
  auto poll = s->source->poll(env, &value, &error);
  switch (poll) {
    case StreamSource::Poll::Empty:
      return poll;
    case StreamSource::Poll::Item:
      TRY(call_controller(env, s, s->enqueue, 1, &value));
      return poll;
    case StreamSource::Poll::End:
      TRY(call_controller(env, s, s->close, 0, nullptr));
      finish(s);
      return poll;
    case StreamSource::Poll::Failed:
      finish(s);
      return error;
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

// The channel woke the JavaScript thread: settle the waiting pull if its item has come.
void on_wake(napi_env env, napi_value, void* context, void*) {
  auto* s = static_cast<StreamState*>(context);
  if (env == nullptr || s->js_gone || s->pending == nullptr) return;
  auto r = step(env, s);
  if (r.ok() && r.value() == StreamSource::Poll::Empty) {
    arm_waker(s);
    return;
  }
  napi_deferred deferred = s->pending;
  s->pending = nullptr;
  napi_unref_threadsafe_function(env, s->tsfn);
  if (r.ok()) {
    napi_value undef;
    napi_get_undefined(env, &undef);
    napi_resolve_deferred(env, deferred, undef);
  } else {
    napi_reject_deferred(env, deferred, rejection_value(env, r.error()));
  }
  if (s->ended) drop_refs(env, s);
}

napi_value pull(napi_env env, napi_callback_info info) {
  return callback(env, info, 1, [](Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    auto* s = static_cast<StreamState*>(call.data());
    // A pull settled at once returns a settled promise; the host treats a plain `undefined` the
    // same way, so the common case (an item already queued) creates no promise at all.
    auto settle_now = [&](const Result<StreamSource::Poll>& r) -> Result<napi_value> {
      if (s->ended) drop_refs(env, s);
      if (r.ok()) return undefined(env);
      napi_value promise;
      napi_deferred deferred;
      TRY(check(napi_create_promise(env, &deferred, &promise), "Failed to create a promise"));
      napi_reject_deferred(env, deferred, rejection_value(env, r.error()));
      return promise;
    };
    if (s->ended) return settle_now(StreamSource::Poll::End);
    auto remembered = remember_controller(env, s, call.arg(0));
    if (!remembered.ok()) {
      finish(s);
      return settle_now(remembered.error());
    }
    auto r = step(env, s);
    if (!r.ok() || r.value() != StreamSource::Poll::Empty) return settle_now(r);
    napi_value promise;
    TRY(check(napi_create_promise(env, &s->pending, &promise), "Failed to create a promise"));
    napi_ref_threadsafe_function(env, s->tsfn);  // a waiting read keeps the process alive
    arm_waker(s);
    return promise;
  });
}

void finalize_pull(napi_env env, void* data, void*) {
  auto* s = static_cast<StreamState*>(data);
  s->js_gone = true;
  s->source.reset();
  drop_refs(env, s);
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
  auto* s = static_cast<StreamState*>(data);
  {
    std::lock_guard<std::mutex> lock(s->link->mutex);
    s->link->tsfn = nullptr;
  }
  s->tsfn_alive = false;
  drop_owner(s);
}

}  // namespace

Result<napi_value> make_readable_stream(napi_env env, std::unique_ptr<StreamSource> source) {
  napi_value global, stream_class;
  TRY(check(napi_get_global(env, &global), "Failed to get the global object"));
  TRY(check(napi_get_named_property(env, global, "ReadableStream", &stream_class),
            "Failed to get ReadableStream"));
  if (is_undefined(env, stream_class)) {
    return generic_failure("ReadableStream is not supported in this Node.js version");
  }

  auto state = std::make_unique<StreamState>();
  state->source = std::move(source);
  napi_value name;
  TRY(check(napi_create_string_utf8(env, "korveldb stream", NAPI_AUTO_LENGTH, &name), "Failed to create a stream"));
  TRY(check(napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, state.get(), finalize_state,
                                            state.get(), on_wake, &state->tsfn),
            "Failed to create a threadsafe function"));
  StreamState* s = state.release();  // owned by the thread-safe function and the pull function
  s->link->tsfn = s->tsfn;
  napi_unref_threadsafe_function(env, s->tsfn);

  napi_value pull_fn = nullptr;
  napi_status st = napi_create_function(env, "pull", NAPI_AUTO_LENGTH, pull, s, &pull_fn);
  if (st == napi_ok) st = napi_add_finalizer(env, pull_fn, s, finalize_pull, nullptr, nullptr);
  if (st != napi_ok) {
    finalize_pull(env, s, nullptr);
    return host_error(st, "Failed to create the stream's pull function");
  }
  napi_value underlying = TRY(new_object(env));
  TRY(set_named(env, underlying, "pull", pull_fn));
  napi_value stream;
  st = napi_new_instance(env, stream_class, 1, &underlying, &stream);
  if (st != napi_ok) return pending_or(env, st, "Failed to create a ReadableStream");
  return stream;
}

}  // namespace kdb::napi
