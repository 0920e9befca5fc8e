#include "napi/promise.h"

#include <atomic>
#include <mutex>
#include <variant>

namespace kdb::napi {

// Shared by the settler and the thread-safe function: the host destroys the thread-safe function
// when its environment goes away, whether or not a settler still holds the state.
struct PromiseState {
  napi_deferred deferred = nullptr;
  std::function<void(napi_env)> on_settle;
  std::atomic<bool> settled{false};
  std::mutex mutex;
  napi_threadsafe_function tsfn = nullptr;  // guarded by mutex; null once the host has finalized it
};

namespace {

using Completion = std::variant<PromiseSettler::MakeValue, Error>;

void reject_with(napi_env env, napi_deferred deferred, const Error& error) {
  auto object = make_error(env, error);
  napi_value reason = object.ok() ? object.value() : nullptr;
  if (reason == nullptr) napi_get_undefined(env, &reason);
  napi_reject_deferred(env, deferred, reason);
}

// Runs on the JavaScript thread (env is null while the environment is torn down).
void settle_on_js(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
  // At teardown the host calls this for what is still queued after the finalizer has freed the
  // context, so the context is only read with a live environment.
  if (env == nullptr || completion == nullptr) return;
  auto* state = static_cast<std::shared_ptr<PromiseState>*>(context)->get();
  if (state->on_settle) state->on_settle(env);
  napi_threadsafe_function tsfn;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    tsfn = state->tsfn;
  }
  napi_status s = napi_release_threadsafe_function(tsfn, napi_tsfn_release);
  if (s != napi_ok) {
    reject_with(env, state->deferred, host_error(s, "Release threadsafe function in JsDeferred failed"));
    return;
  }
  if (auto* make = std::get_if<PromiseSettler::MakeValue>(completion.get())) {
    Result<napi_value> value = (*make)(env);
    if (!value.ok()) {
      if (value.error().status == Status::PendingException) {
        napi_value exception;
        napi_get_and_clear_last_exception(env, &exception);
        napi_reject_deferred(env, state->deferred, exception);
        return;
      }
      reject_with(env, state->deferred, value.error());
      return;
    }
    s = napi_resolve_deferred(env, state->deferred, value.value());
    if (s != napi_ok) reject_with(env, state->deferred, host_error(s, "Resolve deferred value failed"));
  } else {
    reject_with(env, state->deferred, std::get<Error>(*completion));
  }
}

// The thread-safe function's finalizer: its context is the host's share of the state.
void finalize_state(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<PromiseState>> share(static_cast<std::shared_ptr<PromiseState>*>(data));
  std::lock_guard<std::mutex> lock((*share)->mutex);
  (*share)->tsfn = nullptr;
}

void deliver(const std::shared_ptr<PromiseState>& state, Completion completion) {
  if (state == nullptr || state->settled.exchange(true)) return;
  auto payload = std::make_unique<Completion>(std::move(completion));
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->tsfn != nullptr &&
        napi_call_threadsafe_function(state->tsfn, payload.get(), napi_tsfn_blocking) == napi_ok) {
      payload.release();
      return;
    }
  }
  // The environment is closing or gone: the completion is dropped here, outside the lock.
}

}  // namespace

PromiseSettler& PromiseSettler::operator=(PromiseSettler&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) deliver(state_, Error(Status::GenericFailure, "Panic in async function"));
    state_ = std::move(other.state_);
  }
  return *this;
}

PromiseSettler::~PromiseSettler() {
  if (state_ != nullptr) deliver(state_, Error(Status::GenericFailure, "Panic in async function"));
}

void PromiseSettler::resolve(MakeValue make_value) {
  deliver(state_, std::move(make_value));
  state_ = nullptr;
}

void PromiseSettler::resolve_undefined() {
  resolve([](napi_env env) { return undefined(env); });
}

void PromiseSettler::reject(Error error) {
  deliver(state_, std::move(error));
  state_ = nullptr;
}

void PromiseSettler::settle(Result<void> result) {
  if (result.ok()) {
    resolve_undefined();
  } else {
    reject(std::move(result).error());
  }
}

Result<std::pair<napi_value, PromiseSettler>> create_promise(napi_env env,
                                                             std::function<void(napi_env)> on_settle) {
  auto state = std::make_shared<PromiseState>();
  state->on_settle = std::move(on_settle);
  napi_value promise;
  TRY(check(napi_create_promise(env, &state->deferred, &promise), "Failed to create a promise"));
  napi_value name;
  TRY(check(napi_create_string_utf8(env, "korveldb promise", NAPI_AUTO_LENGTH, &name),
            "Failed to create a promise"));
  auto host_share = std::make_unique<std::shared_ptr<PromiseState>>(state);
  napi_threadsafe_function tsfn = nullptr;
  napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, host_share.get(),
                                                  finalize_state, host_share.get(), settle_on_js, &tsfn);
  if (s != napi_ok) {
    // The promise never reaches the script, so it is left unsettled rather than rejected unhandled.
    return host_error(s, "Failed to create a threadsafe function");
  }
  host_share.release();  // the thread-safe function's finalizer frees it
  state->tsfn = tsfn;
  return std::make_pair(promise, PromiseSettler(std::move(state)));
}

}  // namespace kdb::napi
