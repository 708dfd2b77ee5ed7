// Promise-returning methods: the body runs on the shared runtime, the result is converted and
// the Promise settled on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <functional>
#include <memory>
#include <string>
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

struct DeferredPromise {
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  std::shared_ptr<TsfnGate> gate;
};

// What a body hands back; converted and settled on the JavaScript thread.
struct SettleBox {
  napi_ref this_ref = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  std::shared_ptr<TsfnGate> gate;
  virtual ~SettleBox() = default;
  // The value to resolve with, or the error to reject with.
  virtual JsResult<napi_value> settle_value(napi_env env) = 0;
  // The box cannot reach the JavaScript thread any more (its environment is being torn down):
  // whatever the result holds of that environment must be forgotten, not released.
  virtual void abandon() {}
};

JsResult<DeferredPromise> create_deferred_promise(napi_env env);

// Hands a box to the JavaScript thread (blocking call mode; the outcome is not looked at).
void deliver(std::unique_ptr<SettleBox> box);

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

}  // namespace detail

// Creates the Promise, starts `body` on the shared runtime (with failure forwarding) and returns
// the Promise. `this_ref` is owned by the call from here on: released by the resolver, or here
// when the Promise cannot be created. `to_js` converts the body's value on the JavaScript thread.
template <class T>
JsResult<napi_value> start_promise(napi_env env, napi_ref this_ref, std::function<JsResult<T>()> body,
                                   JsResult<napi_value> (*to_js)(napi_env, T&)) {
  auto deferred = create_deferred_promise(env);
  if (!deferred.ok()) {
    release_this_ref(env, this_ref);
    return Err(std::move(deferred).error());
  }
  napi_threadsafe_function tsfn = deferred.value().tsfn;
  std::shared_ptr<TsfnGate> gate = deferred.value().gate;
  using Fn = JsResult<napi_value>(napi_env, T&);
  runtime::spawn(
      [body = std::move(body), this_ref, tsfn, gate, to_js]() mutable {
        auto box = std::make_unique<detail::TypedBox<T, Fn>>(body(), to_js);
        box->this_ref = this_ref;
        box->tsfn = tsfn;
        box->gate = gate;
        deliver(std::move(box));
      },
      [this_ref, tsfn, gate](std::string_view failure) {
        auto box = std::make_unique<detail::ErrorBox>(
            BindingError(Status::GenericFailure(), std::string(failure)));
        box->this_ref = this_ref;
        box->tsfn = tsfn;
        box->gate = gate;
        deliver(std::move(box));
      });
  return deferred.value().promise;
}

}  // namespace qavrel::napi
