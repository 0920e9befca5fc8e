#pragma once
// The binding layer: the one place where the module's error records meet the host. Callbacks are
// thin adapters: unwrap `this`, convert the arguments in order, call plain C++ and convert back.
// Failures travel as kdb::Error values and become JavaScript errors only in `callback`.

#include <node_api.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kdb::napi {

// ---- errors ---------------------------------------------------------------------------------

// An error record for a failed host call: the host's status (mapped to ours) and a reason.
Error host_error(napi_status status, std::string reason);

// Returns an Error when `status` is not napi_ok.
inline Result<void> check(napi_status status, const char* reason) {
  if (status == napi_ok) return {};
  return host_error(status, reason);
}

// A JavaScript `Error` whose message is the reason and whose `code` is the status name.
Result<napi_value> make_error(napi_env env, const Error& error);

// Throws the failure at the boundary: with PendingException nothing new is thrown; when a JavaScript
// exception is already pending it propagates and the failure is dropped; otherwise an Error is thrown.
void throw_error(napi_env env, const Error& error);

// A pending-exception record: the failure for "a JavaScript exception is already pending".
inline Error pending_exception() { return Error(Status::PendingException, ""); }

// When the host left an exception pending, the failure becomes that exception.
Error pending_or(napi_env env, napi_status status, std::string reason);

// ---- calls ------------------------------------------------------------------------------------

// The arguments of one callback, read by position. Missing arguments read as `undefined`.
class Call {
 public:
  static constexpr size_t kMaxArgs = 6;
  Call(napi_env env, napi_callback_info info, size_t nargs);

  napi_env env() const { return env_; }
  napi_value this_arg() const { return this_; }
  napi_value arg(size_t i) const { return i < kMaxArgs ? args_[i] : undefined_; }
  napi_value new_target() const;
  void* data() const { return data_; }
  bool ok() const { return ok_; }
  Error& init_error() { return init_error_; }

 private:
  napi_env env_;
  napi_callback_info info_;
  napi_value this_ = nullptr;
  napi_value args_[kMaxArgs] = {};
  napi_value undefined_ = nullptr;
  void* data_ = nullptr;
  bool ok_ = true;
  Error init_error_;
};

// A class constructor must be called with `new`; called as a plain function its `this` would be
// whatever the caller had (the global object in sloppy code), which must never get a record.
Result<void> require_new(const Call& call, const char* class_name);

// Runs `body` for one host callback: a returned Error is thrown, a C++ exception never escapes.
template <class F>
napi_value callback(napi_env env, napi_callback_info info, size_t nargs, F&& body) noexcept {
  try {
    Call call(env, info, nargs);
    if (!call.ok()) {
      throw_error(env, call.init_error());
      return nullptr;
    }
    Result<napi_value> result = body(call);
    if (!result.ok()) {
      throw_error(env, result.error());
      return nullptr;
    }
    return result.value();
  } catch (const std::exception& e) {
    throw_error(env, generic_failure(e.what()));
  } catch (...) {
    throw_error(env, generic_failure("unexpected failure"));
  }
  return nullptr;
}

// ---- values -----------------------------------------------------------------------------------

Result<napi_value> undefined(napi_env env);
Result<napi_value> null(napi_env env);
bool is_nullish(napi_env env, napi_value value);    // undefined or null
bool is_undefined(napi_env env, napi_value value);
Result<napi_valuetype> type_of(napi_env env, napi_value value);

// A short description of a value for messages: its JavaScript type and, for primitives, the value.
std::string describe(napi_env env, napi_value value);

// Conversions from JavaScript. Nothing is coerced; each fails with its own status.
Result<std::string> string_from_js(napi_env env, napi_value value);   // StringExpected
Result<bool> bool_from_js(napi_env env, napi_value value);            // BooleanExpected
Result<double> double_from_js(napi_env env, napi_value value);        // NumberExpected
Result<int64_t> int64_from_js(napi_env env, napi_value value);        // NumberExpected
Result<uint32_t> uint32_from_js(napi_env env, napi_value value);      // NumberExpected
Result<std::vector<std::string>> string_list_from_js(napi_env env, napi_value value);  // ArrayExpected
// The same conversion and failures, but the texts joined with `separator` into one text. The
// joining runs in the engine (one call for the whole list) where the host allows helper scripts.
Result<std::string> joined_string_list_from_js(napi_env env, napi_value value, char separator);
// Property names listed, `undefined` values skipped, any other non-string refused.
Result<std::map<std::string, std::string>> string_map_from_js(napi_env env, napi_value value);

// Optional argument: `undefined` or `null` is absent, anything else goes to the conversion.
template <class T, class F>
Result<std::optional<T>> optional_from_js(napi_env env, napi_value value, F&& convert) {
  if (is_nullish(env, value)) return std::optional<T>();
  auto r = convert(env, value);
  if (!r.ok()) return std::move(r).error();
  return std::optional<T>(std::move(r).value());
}

// A property of an argument object: absent only when it does not exist or holds `undefined`.
Result<std::optional<napi_value>> get_property(napi_env env, napi_value object, const char* name);

// Appends " on Type.property" to a property conversion's reason, keeping its status.
Error on_property(Error error, std::string_view type, std::string_view property);
inline Error missing_field(std::string_view name) {
  return Error(Status::InvalidArg, "Missing field `" + std::string(name) + "`");
}

// Conversions to JavaScript.
Result<napi_value> to_js(napi_env env, std::string_view text);
Result<napi_value> to_js_bool(napi_env env, bool value);
Result<napi_value> to_js_double(napi_env env, double value);
Result<napi_value> to_js_int64(napi_env env, int64_t value);
Result<napi_value> to_js_uint32(napi_env env, uint32_t value);
Result<napi_value> to_js_string_array(napi_env env, const std::vector<std::string>& items);
Result<napi_value> new_object(napi_env env);
Result<void> set_named(napi_env env, napi_value object, const char* name, napi_value value);

// ---- references released on the JavaScript thread ------------------------------------------------

// Counts a host reference down to 0 and deletes it (JavaScript thread only).
void release_reference_now(napi_env env, napi_ref ref);

// Releases a host reference from any thread, through the environment's release queue (one
// thread-safe function per environment) that runs release_reference_now on the JavaScript thread.
void release_reference(napi_env env, napi_ref ref);

// ---- wrap and unwrap --------------------------------------------------------------------------

// A native class: its type tag (so no member ever serves another class's record) and the native
// type name that unwrap failures name.
struct NativeClass {
  napi_type_tag tag;
  const char* native_name;
};

// Attaches `record` to `object`; the finalizer deletes it when the host collects the object.
template <class T>
Result<void> wrap(napi_env env, napi_value object, std::unique_ptr<T> record, const NativeClass& cls,
                  const char* failure_reason);

// The record `object` carries, only when it was wrapped as `cls`.
Result<void*> unwrap_raw(napi_env env, napi_value object, const NativeClass& cls);
template <class T>
Result<T*> unwrap(napi_env env, napi_value object, const NativeClass& cls) {
  void* p = TRY(unwrap_raw(env, object, cls));
  return static_cast<T*>(p);
}

Result<void> wrap_raw(napi_env env, napi_value object, void* record, napi_finalize finalize,
                      const NativeClass& cls, const char* failure_reason, void* finalize_hint = nullptr);

template <class T>
Result<void> wrap(napi_env env, napi_value object, std::unique_ptr<T> record, const NativeClass& cls,
                  const char* failure_reason) {
  auto finalize = [](napi_env, void* data, void*) { delete static_cast<T*>(data); };
  T* raw = record.get();
  auto r = wrap_raw(env, object, raw, finalize, cls, failure_reason);
  if (r.ok()) record.release();
  return r;
}

// ---- class registry ---------------------------------------------------------------------------

struct MemberRecord {
  std::string name;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  napi_callback method = nullptr;
  napi_property_attributes attributes = napi_default_jsproperty;
  bool constructor = false;
};

// Registrations of one class (keyed by `type_id`, the address of a per-class object) are merged:
// member records are appended in registration order and the latest name is kept. Runs at load.
void register_class(const void* type_id, std::string js_name, std::vector<MemberRecord> members);

// Convenience for the usual record kinds.
MemberRecord method(const char* name, napi_callback cb);
MemberRecord static_method(const char* name, napi_callback cb);
MemberRecord accessor(const char* name, napi_callback getter, napi_callback setter);
MemberRecord constructor_record(napi_callback cb);

// The constructor of a class defined in this environment, by its type id (for factories).
Result<napi_value> class_constructor(napi_env env, const void* type_id);

// One flag per thread shared by every constructor: while set, a constructor returns at once.
bool factory_flag();
class FactoryScope {
 public:
  FactoryScope();
  ~FactoryScope();
  FactoryScope(const FactoryScope&) = delete;
  FactoryScope& operator=(const FactoryScope&) = delete;
};

// A function compiled once per environment from `source` (a JavaScript function expression) and
// kept for the environment's life. Fails when the host refuses to compile scripts.
Result<napi_value> environment_function(napi_env env, const char* source);

// ---- export registry (enumerations and other top-level objects) ---------------------------------

using ExportBuilder = Result<napi_value> (*)(napi_env env);
void register_export(const char* name, ExportBuilder builder);

// ---- module registration --------------------------------------------------------------------------

// Defines every registered class and export on `exports`, creates the environment's release queue
// and starts the runtime. Called from the module entry point.
napi_value register_module(napi_env env, napi_value exports);

}  // namespace kdb::napi
