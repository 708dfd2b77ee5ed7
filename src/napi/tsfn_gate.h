// A thread-safe function that other threads may still call after its environment has gone.
#pragma once

#include <node_api.h>

#include <memory>
#include <mutex>

namespace qavrel::napi {

// Node-API frees a thread-safe function when its environment is torn down (a worker thread
// ending), whoever still holds it. The gate is shared by the callers and the function's finaliser:
// once the finaliser has closed it, a call is refused instead of reaching freed memory.
class TsfnGate {
 public:
  // Passed as the thread-safe function's finalize callback, with a new gate handle as its data
  // (from `finalize_data()`).
  static void finalize(napi_env env, void* data, void* hint);

  static std::shared_ptr<TsfnGate> make() { return std::make_shared<TsfnGate>(); }
  // A heap handle of the gate for the finaliser, which deletes it.
  static void* finalize_data(const std::shared_ptr<TsfnGate>& gate) { return new std::shared_ptr<TsfnGate>(gate); }

  void set(napi_threadsafe_function tsfn) {
    std::lock_guard lock(mutex_);
    tsfn_ = tsfn;
  }

  // False when the function is gone or refused the call.
  bool call(void* data, napi_threadsafe_function_call_mode mode) {
    std::lock_guard lock(mutex_);
    if (!tsfn_) return false;
    return napi_call_threadsafe_function(tsfn_, data, mode) == napi_ok;
  }

 private:
  std::mutex mutex_;
  napi_threadsafe_function tsfn_ = nullptr;
};

inline void TsfnGate::finalize(napi_env, void* data, void*) {
  std::unique_ptr<std::shared_ptr<TsfnGate>> gate(static_cast<std::shared_ptr<TsfnGate>*>(data));
  std::lock_guard lock((*gate)->mutex_);
  (*gate)->tsfn_ = nullptr;
}

}  // namespace qavrel::napi
