// Per-environment state of the binding layer (each main or worker thread has its own).
#pragma once

#include <node_api.h>

#include <map>
#include <string>
#include <thread>
#include <unordered_set>

namespace qavrel::napi {

struct EnvData {
  std::map<std::string, napi_ref> constructors;
  std::unordered_set<void*> instances;
  // Releases references dropped on other threads, on the JavaScript thread.
  napi_threadsafe_function custom_gc = nullptr;
  std::thread::id js_thread;
  // Helper functions compiled from source once per environment, by name.
  std::map<std::string, napi_ref> script_functions;
};

// The environment's data; null before the module entry ran in it.
EnvData* env_data(napi_env env);

}  // namespace qavrel::napi
