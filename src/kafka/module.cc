#include <node_api.h>

extern "C" napi_value napi_register_module_v1(napi_env, napi_value exports) { return exports; }
