#pragma once
// Load-time registries of classes and top-level exports, the per-environment state (class
// constructors, compiled helper functions, the release queue) and module registration.

#include <node_api.h>

#include <string>
#include <vector>

#include "napi/errors.h"

namespace kdb::napi {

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

// ---- references released on the JavaScript thread ------------------------------------------------

// Counts a host reference down to 0 and deletes it (JavaScript thread only).
void release_reference_now(napi_env env, napi_ref ref);

// Releases a host reference from any thread, through the environment's release queue (one
// thread-safe function per environment) that runs release_reference_now on the JavaScript thread.
void release_reference(napi_env env, napi_ref ref);

}  // namespace kdb::napi
