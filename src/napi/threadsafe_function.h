// A thread-safe function that stays referenced for its whole life and may be called from any
// thread, also after the host has finalised it.
#pragma once

#include <node_api.h>

#include <memory>
#include <shared_mutex>

#include "napi/binding_error.h"

namespace qavrel::napi {

// The async resource name of the binding layer's thread-safe functions.
inline constexpr char kThreadsafeFunctionName[] = "qavrel::threadsafe_function";

// Owns one thread count of a host thread-safe function. The host finalises the function after its
// release or when the environment is torn down (a worker thread ending), whoever still holds it;
// the finaliser then sets the aborted flag, and an aborted function is neither called nor
// released again. The flag sits behind a read-write lock that a call holds from its test of the
// flag through the call, so the finalisation cannot come between them.
class ThreadsafeFunction {
 public:
  // JavaScript thread only. `fn` is the JavaScript function, `call_js` runs each call on the
  // JavaScript thread with `context`. Unbounded queue, one thread, never unreferenced.
  static JsResult<ThreadsafeFunction> create(napi_env env, napi_value fn, void* context,
                                             napi_threadsafe_function_call_js call_js);

  ThreadsafeFunction(ThreadsafeFunction&&) noexcept = default;
  ThreadsafeFunction& operator=(ThreadsafeFunction&&) = delete;
  ThreadsafeFunction(const ThreadsafeFunction&) = delete;
  ThreadsafeFunction& operator=(const ThreadsafeFunction&) = delete;
  // Releases the function unless it is aborted. Any thread.
  ~ThreadsafeFunction();

  // Queues `data` for `call_js`. False when the function is aborted or the host refused the call;
  // `data` then still belongs to the caller. Any thread.
  bool call(void* data, napi_threadsafe_function_call_mode mode) const;

  bool aborted() const;

 private:
  struct Shared {
    mutable std::shared_mutex mutex;
    bool aborted = false;
    napi_threadsafe_function tsfn = nullptr;
  };
  static void finalize(napi_env env, void* data, void* hint);

  explicit ThreadsafeFunction(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qavrel::napi
