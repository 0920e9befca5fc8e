// Class and export registries (filled by load-time initialisers) and module registration.
#include "napi/registry.h"

#include <mutex>
#include <unordered_map>

#include "runtime/runtime.h"

namespace kdb::napi {

namespace {

struct ClassEntry {
  const void* type_id;
  std::string name;
  std::vector<MemberRecord> members;
};

struct ExportEntry {
  const char* name;
  ExportBuilder builder;
};

// Function-local statics: registrations run from static initialisers of other files, whose order
// relative to ours is unspecified.
std::vector<ClassEntry>& class_registry() {
  static std::vector<ClassEntry> entries;
  return entries;
}

std::vector<ExportEntry>& export_registry() {
  static std::vector<ExportEntry> entries;
  return entries;
}

thread_local bool t_factory_flag = false;

// Registrations of the module, across environments (main thread and workers).
std::mutex g_register_mutex;
int g_registrations = 0;

// Per-environment state: the defined classes and the queue that releases references on the JavaScript thread.
struct EnvData {
  std::unordered_map<const void*, napi_ref> constructors;
  std::unordered_map<const char*, napi_ref> functions;  // keyed by the source text's address
  napi_threadsafe_function release_queue = nullptr;
};

EnvData* env_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvData*>(data);
}

napi_value no_constructor(napi_env env, napi_callback_info info) {
  if (factory_flag()) return nullptr;
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

void release_on_js(napi_env env, napi_value, void*, void* data) {
  auto ref = static_cast<napi_ref>(data);
  if (env == nullptr || ref == nullptr) return;  // the environment is going away; the host frees it
  release_reference_now(env, ref);
}

Result<napi_value> define_class(napi_env env, const ClassEntry& entry) {
  napi_callback ctor = no_constructor;
  // Static members go to napi_define_class; prototype members are defined on the prototype
  // afterwards, in record order. napi_define_class gives prototype methods a receiver check that
  // throws a bare TypeError for a foreign `this` before the callback runs; defined this way, every
  // member reaches its own unwrap, which refuses a foreign `this` with the module's error.
  std::vector<napi_property_descriptor> statics, instance;
  for (const auto& m : entry.members) {
    if (m.constructor) {
      ctor = m.method;
      continue;
    }
    napi_property_descriptor d{};
    d.utf8name = m.name.c_str();
    d.method = m.method;
    d.getter = m.getter;
    d.setter = m.setter;
    d.attributes = m.attributes;
    if (m.attributes & napi_static) {
      statics.push_back(d);
    } else {
      instance.push_back(d);
    }
  }
  napi_value cls, prototype;
  TRY(check(napi_define_class(env, entry.name.data(), entry.name.size(), ctor, nullptr, statics.size(),
                              statics.data(), &cls),
            "Failed to define class"));
  if (!instance.empty()) {
    TRY(check(napi_get_named_property(env, cls, "prototype", &prototype), "Failed to define class"));
    TRY(check(napi_define_properties(env, prototype, instance.size(), instance.data()),
              "Failed to define class"));
  }
  return cls;
}

void cleanup_hook(void*) {
  std::lock_guard<std::mutex> lock(g_register_mutex);
  if (--g_registrations == 0) runtime::shutdown();
}

void finalize_env_data(napi_env env, void* data, void*) {
  auto* d = static_cast<EnvData*>(data);
  for (auto& [id, ref] : d->constructors) napi_delete_reference(env, ref);
  for (auto& [source, ref] : d->functions) napi_delete_reference(env, ref);
  delete d;
}

}  // namespace

void register_class(const void* type_id, std::string js_name, std::vector<MemberRecord> members) {
  auto& entries = class_registry();
  for (auto& e : entries) {
    if (e.type_id == type_id) {
      e.name = std::move(js_name);
      for (auto& m : members) e.members.push_back(std::move(m));
      return;
    }
  }
  entries.push_back(ClassEntry{type_id, std::move(js_name), std::move(members)});
}

MemberRecord method(const char* name, napi_callback cb) {
  MemberRecord r;
  r.name = name;
  r.method = cb;
  return r;
}

MemberRecord static_method(const char* name, napi_callback cb) {
  MemberRecord r = method(name, cb);
  r.attributes = napi_static;
  return r;
}

MemberRecord accessor(const char* name, napi_callback getter, napi_callback setter) {
  MemberRecord r;
  r.name = name;
  r.getter = getter;
  r.setter = setter;
  return r;
}

MemberRecord constructor_record(napi_callback cb) {
  MemberRecord r = method("constructor", cb);
  r.constructor = true;
  return r;
}

Result<napi_value> class_constructor(napi_env env, const void* type_id) {
  EnvData* d = env_data(env);
  if (d == nullptr) return generic_failure("The module is not registered in this environment");
  auto it = d->constructors.find(type_id);
  if (it == d->constructors.end()) return generic_failure("Class is not defined in this environment");
  napi_value v;
  TRY(check(napi_get_reference_value(env, it->second, &v), "Failed to get the class constructor"));
  return v;
}

Result<napi_value> environment_function(napi_env env, const char* source) {
  EnvData* d = env_data(env);
  if (d == nullptr) return generic_failure("The module is not registered in this environment");
  napi_value fn;
  auto it = d->functions.find(source);
  if (it != d->functions.end()) {
    TRY(check(napi_get_reference_value(env, it->second, &fn), "Failed to get a helper function"));
    return fn;
  }
  napi_value script;
  TRY(check(napi_create_string_utf8(env, source, NAPI_AUTO_LENGTH, &script),
            "Failed to create a helper function"));
  napi_status s = napi_run_script(env, script, &fn);
  if (s != napi_ok) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    return host_error(s, "Failed to compile a helper function");
  }
  napi_ref ref;
  TRY(check(napi_create_reference(env, fn, 1, &ref), "Failed to keep a helper function"));
  d->functions.emplace(source, ref);
  return fn;
}

bool factory_flag() { return t_factory_flag; }
FactoryScope::FactoryScope() { t_factory_flag = true; }
FactoryScope::~FactoryScope() { t_factory_flag = false; }

void register_export(const char* name, ExportBuilder builder) {
  export_registry().push_back(ExportEntry{name, builder});
}

void release_reference_now(napi_env env, napi_ref ref) {
  uint32_t count = 0;
  while (napi_reference_unref(env, ref, &count) == napi_ok && count > 0) {
  }
  napi_delete_reference(env, ref);
}

void release_reference(napi_env env, napi_ref ref) {
  EnvData* d = env_data(env);
  if (d == nullptr || d->release_queue == nullptr) return;
  napi_call_threadsafe_function(d->release_queue, ref, napi_tsfn_nonblocking);
}

napi_value register_module(napi_env env, napi_value exports) {
  // A second registration (another environment) waits until the first has finished.
  std::lock_guard<std::mutex> lock(g_register_mutex);
  auto* data = new EnvData();
  if (napi_set_instance_data(env, data, finalize_env_data, nullptr) != napi_ok) {
    delete data;
    napi_throw_error(env, "GenericFailure", "Failed to set the module's instance data");
    return nullptr;
  }

  for (const auto& entry : class_registry()) {
    auto cls = define_class(env, entry);
    if (!cls.ok()) {
      throw_error(env, cls.error());
      return nullptr;
    }
    napi_ref ref;
    if (napi_create_reference(env, cls.value(), 1, &ref) == napi_ok) data->constructors[entry.type_id] = ref;
    napi_set_named_property(env, exports, entry.name.c_str(), cls.value());
  }
  for (const auto& entry : export_registry()) {
    auto value = entry.builder(env);
    if (!value.ok()) {
      // Reported to the host as a thrown Error; that export is then missing.
      throw_error(env, value.error());
      continue;
    }
    napi_set_named_property(env, exports, entry.name, value.value());
  }

  napi_value name;
  napi_create_string_utf8(env, "korveldb release queue", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, nullptr,
                                      release_on_js, &data->release_queue) == napi_ok) {
    // Never keeps the event loop alive on its own.
    napi_unref_threadsafe_function(env, data->release_queue);
  }

  ++g_registrations;
  runtime::start();
  napi_add_env_cleanup_hook(env, cleanup_hook, nullptr);
  return exports;
}

}  // namespace kdb::napi
