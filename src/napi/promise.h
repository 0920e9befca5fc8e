#pragma once
// The deferred promise: work that runs off the JavaScript thread settles its promise on the
// JavaScript thread through a thread-safe function of its own.

#include <functional>
#include <memory>

#include "napi/napi.h"

namespace kdb::napi {

struct PromiseState;

// Move-only handle that settles one promise from any thread. Settling twice is ignored; a settler
// destroyed without settling rejects the promise with GenericFailure "Panic in async function".
// A settler may outlive its environment (a terminated Worker): settling then does nothing.
class PromiseSettler {
 public:
  // Builds the resolution value on the JavaScript thread; a failure rejects the promise instead.
  using MakeValue = std::function<Result<napi_value>(napi_env)>;

  PromiseSettler() = default;
  explicit PromiseSettler(std::shared_ptr<PromiseState> state) : state_(std::move(state)) {}
  PromiseSettler(PromiseSettler&& other) noexcept : state_(std::move(other.state_)) {}
  PromiseSettler& operator=(PromiseSettler&& other) noexcept;
  PromiseSettler(const PromiseSettler&) = delete;
  PromiseSettler& operator=(const PromiseSettler&) = delete;
  ~PromiseSettler();

  void resolve(MakeValue make_value);
  void resolve_undefined();
  void reject(Error error);
  void settle(Result<void> result);

 private:
  std::shared_ptr<PromiseState> state_;
};

// Creates a promise and its settler. `on_settle` runs on the JavaScript thread right before the
// promise is settled (for example to release a reference that kept `this` alive).
Result<std::pair<napi_value, PromiseSettler>> create_promise(napi_env env,
                                                             std::function<void(napi_env)> on_settle = {});

}  // namespace kdb::napi
