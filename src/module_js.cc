// Module entry point: the host calls napi_register_module_v1 once per environment (the main
// thread and every worker that loads the module).
#include "napi/napi.h"

NAPI_MODULE_INIT() { return kdb::napi::register_module(env, exports); }
