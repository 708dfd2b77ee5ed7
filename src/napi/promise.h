// Promise-returning methods: the body runs on the shared runtime, the result is converted and
// the Promise settled on the JavaScript thread. Coroutine bodies: napi/promise_async.h.
#pragma once

#include <node_api.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "napi/binding_error.h"
#include "napi/tsfn_gate.h"
#include "runtime/runtime.h"

namespace qavrel::napi {

// Takes the reference on `this` that keeps the object alive until the Promise settles.
// "referenced ptr is null" when `this` is missing, "failed to create napi ref" when refused.
JsResult<napi_ref> take_this_ref(napi_env env, napi_value this_arg);
// Releases it (count back to 0, then deleted). JavaScript thread only.
void release_this_ref(napi_env env, napi_ref ref);

// A pending Promise and the way to it. The thread-safe function is the environment's delivery
// path, one for every Promise of the environment: creating and closing one per call costs an
// event-loop handle and a loop turn each. It keeps the event loop alive while any Promise of the
// environment is pending, as a function of its own per call would.
struct DeferredPromise {
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  std::shared_ptr<TsfnGate> gate;
};

// What a body hands back; converted and settled on the JavaScript thread.
struct SettleBox {
  napi_ref this_ref = nullptr;
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  std::shared_ptr<TsfnGate> gate;
  virtual ~SettleBox() = default;
  // The value to resolve with, or the error to reject with.
  virtual JsResult<napi_value> settle_value(napi_env env) = 0;
  // The box cannot reach the JavaScript thread any more (its environment is being torn down):
  // whatever the result holds of that environment must be forgotten, not released.
  virtual void abandon() {}
};

// Creates the Promise (and, on first use in the environment, the delivery path) and counts it
// as pending until it settles or `abandon_deferred_promise` gives it up.
JsResult<DeferredPromise> create_deferred_promise(napi_env env);
// For a Promise whose body was never started: it no longer keeps the event loop alive.
void abandon_deferred_promise(napi_env env, const DeferredPromise& promise);

// Hands a box to the JavaScript thread (blocking call mode; the outcome is not looked at).
void deliver(std::unique_ptr<SettleBox> box);

// The resolver of methods whose value is nothing: undefined.
JsResult<napi_value> resolve_unit(napi_env env, Unit& unit);

// Where one call's result goes: its reference on `this` and the Promise's thread-safe function.
// Exactly one box reaches the resolver, whichever of the body and its failure forwarding comes
// first, so the reference is released once.
class Settlement {
 public:
  Settlement(napi_ref this_ref, const DeferredPromise& promise)
      : this_ref_(this_ref), deferred_(promise.deferred), tsfn_(promise.tsfn), gate_(promise.gate) {}

  // The first box is handed over; any later one is dropped as abandoned.
  void settle(std::unique_ptr<SettleBox> box);
  // Rejects with status GenericFailure and `failure_text`, unless a box went already.
  void fail(std::string_view failure_text);
  // As settle, but settles here and now: for a result that is ready on the JavaScript thread of
  // `env` (the box is converted and the Promise settled before this returns), unless settlements
  // of the environment are held over to a later turn of the event loop: it then settles after
  // them, in their turn.
  void settle_now(napi_env env, std::unique_ptr<SettleBox> box);

 private:
  // Marks the call settled and fills `box` with where its result goes; a box that comes too late
  // is abandoned instead (false).
  bool claim(SettleBox& box);

  std::atomic<bool> settled_{false};
  napi_ref this_ref_;
  napi_deferred deferred_;
  napi_threadsafe_function tsfn_;
  std::shared_ptr<TsfnGate> gate_;
};

namespace detail {

template <class T, class ToJs>
struct TypedBox final : SettleBox {
  TypedBox(JsResult<T> r, ToJs* f) : result(std::move(r)), to_js(f) {}
  JsResult<T> result;
  ToJs* to_js;
  JsResult<napi_value> settle_value(napi_env env) override {
    if (!result.ok()) return Err(std::move(result).error());
    return (*to_js)(env, result.value());
  }
  void abandon() override {
    if constexpr (requires(T& t) { t.abandon(); }) {
      if (result.ok()) result.value().abandon();
    }
  }
};

struct ErrorBox final : SettleBox {
  explicit ErrorBox(BindingError e) : error(std::move(e)) {}
  BindingError error;
  JsResult<napi_value> settle_value(napi_env) override { return Err(std::move(error)); }
};

// Until disarmed, gives back what a call took when it ends before its body was started (an
// error or a C++ exception): the reference on `this`, and the pending Promise, whose resolver
// will then never run.
class StartGuard {
 public:
  StartGuard(napi_env env, napi_ref this_ref) : env_(env), this_ref_(this_ref) {}
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  ~StartGuard();
  void set_promise(const DeferredPromise& promise) { promise_ = promise; }
  void disarm() {
    this_ref_ = nullptr;
    promise_.reset();
  }

 private:
  napi_env env_;
  napi_ref this_ref_;
  std::optional<DeferredPromise> promise_;
};

}  // namespace detail

// Creates the Promise, starts `body` on the runtime's blocking pool (with failure forwarding: the
// body may wait, as librdkafka's flush and close calls do) and returns the Promise. `this_ref` is owned by the call from here on: released by the resolver, or here
// when the Promise cannot be created or the body cannot be started. `to_js` converts the body's
// value on the JavaScript thread.
template <class T>
JsResult<napi_value> start_promise(napi_env env, napi_ref this_ref, std::function<JsResult<T>()> body,
                                   JsResult<napi_value> (*to_js)(napi_env, T&)) {
  detail::StartGuard guard(env, this_ref);
  auto deferred = create_deferred_promise(env);
  if (!deferred.ok()) return Err(std::move(deferred).error());
  guard.set_promise(deferred.value());
  auto settlement = std::make_shared<Settlement>(this_ref, deferred.value());
  using Fn = JsResult<napi_value>(napi_env, T&);
  runtime::spawn_blocking(
      [body = std::move(body), settlement, to_js]() mutable {
        settlement->settle(std::make_unique<detail::TypedBox<T, Fn>>(body(), to_js));
      },
      [settlement](std::string_view failure) { settlement->fail(failure); });
  guard.disarm();
  return deferred.value().promise;
}

}  // namespace qavrel::napi
