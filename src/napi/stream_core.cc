#include "napi/stream_core.h"

namespace kdb::napi {

Result<napi_value> readable_stream_class(napi_env env) {
  napi_value global, stream_class;
  TRY(check(napi_get_global(env, &global), "Failed to get the global object"));
  TRY(check(napi_get_named_property(env, global, "ReadableStream", &stream_class),
            "Failed to get ReadableStream"));
  if (is_undefined(env, stream_class)) {
    return generic_failure("ReadableStream is not supported in this Node.js version");
  }
  return stream_class;
}

Result<void> StreamCore::start(const char* name, napi_threadsafe_function_call_js on_wake) {
  napi_value js_name;
  TRY(check(napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &js_name), "Failed to create a stream"));
  TRY(check(napi_create_threadsafe_function(env, nullptr, nullptr, js_name, 0, 1, this, finalize_tsfn, this,
                                            on_wake, &tsfn_),
            "Failed to create a threadsafe function"));
  link_->tsfn = tsfn_;
  napi_unref_threadsafe_function(env, tsfn_);
  hooked_ = napi_add_env_cleanup_hook(env, on_env_cleanup, this) == napi_ok;
  return {};
}

std::function<void()> StreamCore::waker() const {
  std::weak_ptr<WakeLink> weak = link_;
  return [weak] {
    auto link = weak.lock();
    if (!link) return;
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->tsfn) napi_call_threadsafe_function(link->tsfn, nullptr, napi_tsfn_nonblocking);
  };
}

void StreamCore::hold_process() { napi_ref_threadsafe_function(env, tsfn_); }

napi_deferred StreamCore::take_pending() {
  napi_deferred deferred = pending;
  pending = nullptr;
  if (!tsfn_released_) napi_unref_threadsafe_function(env, tsfn_);
  return deferred;
}

void StreamCore::unlink() {
  std::lock_guard<std::mutex> lock(link_->mutex);
  link_->tsfn = nullptr;
}

void StreamCore::release_native() {
  ended = true;
  drop_source();
  if (!tsfn_released_) {
    tsfn_released_ = true;
    unlink();
    napi_release_threadsafe_function(tsfn_, napi_tsfn_release);
  }
}

void StreamCore::abandon() {
  pending = nullptr;
  drop_handles();
  release_native();
}

void StreamCore::drop_owner() {
  if (--owners > 0) return;
  if (hooked_) napi_remove_env_cleanup_hook(env, on_env_cleanup, this);
  delete this;
}

// A Worker's environment is going away: no JavaScript runs any more; the native side is released
// now, whether or not the finalizers run afterwards.
void StreamCore::on_env_cleanup(void* data) {
  auto* s = static_cast<StreamCore*>(data);
  s->hooked_ = false;
  s->abandon();
}

void StreamCore::finalize_tsfn(napi_env, void* data, void*) {
  auto* s = static_cast<StreamCore*>(data);
  s->unlink();
  s->tsfn_released_ = true;
  s->drop_owner();
}

}  // namespace kdb::napi
