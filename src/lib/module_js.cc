// Module entry point: the host calls napi_register_module_v1 once per environment.
#include <node_api.h>

NAPI_MODULE_INIT() { return exports; }
