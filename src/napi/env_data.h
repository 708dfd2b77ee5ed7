// Per-environment state of the binding layer (each main or worker thread has its own).
#pragma once

#include <node_api.h>

#include <map>
#include <memory>
#include <string>

#include "napi/tsfn_gate.h"

namespace qavrel::napi {

struct EnvData {
  std::map<std::string, napi_ref> constructors;
  // Releases references dropped on other threads, on the JavaScript thread.
  std::shared_ptr<TsfnGate> custom_gc;
  // Helper functions compiled from source once per environment, by name.
  std::map<std::string, napi_ref> script_functions;
};

// The environment's data; null before the module entry ran in it.
EnvData* env_data(napi_env env);

}  // namespace qavrel::napi
