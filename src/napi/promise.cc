#include "napi/promise.h"

#include "napi/convert.h"

namespace qavrel::napi {

namespace {

void reject(napi_env env, napi_deferred deferred, BindingError error) {
  napi_reject_deferred(env, deferred, binding_error_to_js(env, std::move(error)));
}

// The resolver: runs on the JavaScript thread with the Promise's deferred as context.
void settle(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<SettleBox> box(static_cast<SettleBox*>(data));
  if (!env) {
    // The environment is going away; nobody can see the Promise any more.
    box->abandon();
    return;
  }
  auto deferred = static_cast<napi_deferred>(context);
  release_this_ref(env, box->this_ref);
  JsResult<napi_value> value = box->settle_value(env);
  if (napi_status s = napi_release_threadsafe_function(box->tsfn, napi_tsfn_release); s != napi_ok) {
    value = Err(BindingError(Status(s), "Release threadsafe function in JsDeferred failed"));
  }
  if (value.ok()) {
    if (napi_status s = napi_resolve_deferred(env, deferred, value.value()); s != napi_ok) {
      reject(env, deferred, BindingError(Status(s), "Resolve deferred value failed"));
    }
  } else {
    reject(env, deferred, std::move(value).error());
  }
}

}  // namespace

JsResult<napi_ref> take_this_ref(napi_env env, napi_value this_arg) {
  if (!this_arg) return Err(BindingError(Status::InvalidArg(), "referenced ptr is null"));
  napi_ref ref;
  QAVREL_NAPI(napi_create_reference(env, this_arg, 1, &ref), "failed to create napi ref");
  return ref;
}

void release_this_ref(napi_env env, napi_ref ref) {
  if (!ref) return;
  uint32_t count = 0;
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
}

JsResult<DeferredPromise> create_deferred_promise(napi_env env) {
  DeferredPromise out;
  QAVREL_NAPI(napi_create_promise(env, &out.deferred, &out.promise),
              "Create promise in JsDeferred failed");
  napi_value name;
  QAVREL_NAPI(napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name),
              "Create async resource name in JsDeferred failed");
  out.gate = TsfnGate::make();
  void* gate_data = TsfnGate::finalize_data(out.gate);
  if (napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, gate_data, TsfnGate::finalize,
                                                      out.deferred, settle, &out.tsfn);
      s != napi_ok) {
    delete static_cast<std::shared_ptr<TsfnGate>*>(gate_data);
    return Err(BindingError(Status(s), "Create threadsafe function in JsDeferred failed"));
  }
  out.gate->set(out.tsfn);
  return out;
}

void deliver(std::unique_ptr<SettleBox> box) {
  std::shared_ptr<TsfnGate> gate = box->gate;
  SettleBox* raw = box.release();
  if (gate && gate->call(raw, napi_tsfn_blocking)) return;
  box.reset(raw);
  // The environment is closing: its references are gone with it.
  box->this_ref = nullptr;
  box->abandon();
}

}  // namespace qavrel::napi
