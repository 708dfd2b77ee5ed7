#include "napi/promise.h"

#include "napi/convert.h"

namespace qavrel::napi {

namespace {

// The last resort when even the error could not be made: an Error from fixed texts.
void reject_plain(napi_env env, napi_deferred deferred) {
  napi_value code = nullptr, message = nullptr, error = nullptr;
  napi_create_string_utf8(env, "GenericFailure", NAPI_AUTO_LENGTH, &code);
  napi_create_string_utf8(env, "Failed to settle the Promise", NAPI_AUTO_LENGTH, &message);
  napi_create_error(env, code, message, &error);
  napi_reject_deferred(env, deferred, error);
}

// The resolver: runs on the JavaScript thread with the Promise's deferred as context. Nothing in
// here may throw into the host: a failure of the conversion (an allocation, say) still rejects
// the Promise, and the reference and the thread-safe function are released once either way.
void settle(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<SettleBox> box(static_cast<SettleBox*>(data));
  if (!env) {
    // The environment is going away; nobody can see the Promise any more.
    box->abandon();
    return;
  }
  auto deferred = static_cast<napi_deferred>(context);
  release_this_ref(env, std::exchange(box->this_ref, nullptr));
  bool tsfn_released = false;
  bool settled = false;
  try {
    JsResult<napi_value> value = box->settle_value(env);
    tsfn_released = true;
    if (napi_status s = napi_release_threadsafe_function(box->tsfn, napi_tsfn_release); s != napi_ok) {
      value = Err(BindingError(Status(s), "Release threadsafe function in JsDeferred failed"));
    }
    if (value.ok()) {
      napi_status s = napi_resolve_deferred(env, deferred, value.value());
      settled = s == napi_ok;
      if (!settled) {
        napi_value error = binding_error_to_js(env, BindingError(Status(s), "Resolve deferred value failed"));
        settled = true;
        napi_reject_deferred(env, deferred, error);
      }
    } else {
      napi_value error = binding_error_to_js(env, std::move(value).error());
      settled = true;
      napi_reject_deferred(env, deferred, error);
    }
  } catch (...) {
    if (!tsfn_released) napi_release_threadsafe_function(box->tsfn, napi_tsfn_release);
    if (!settled) reject_plain(env, deferred);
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

JsResult<napi_value> resolve_unit(napi_env env, Unit&) { return undefined_value(env); }

void Settlement::settle(std::unique_ptr<SettleBox> box) {
  if (settled_.exchange(true, std::memory_order_acq_rel)) {
    box->this_ref = nullptr;
    box->abandon();
    return;
  }
  box->this_ref = this_ref_;
  box->tsfn = tsfn_;
  box->gate = gate_;
  deliver(std::move(box));
}

void Settlement::fail(std::string_view failure_text) {
  if (settled_.load(std::memory_order_acquire)) return;
  settle(std::make_unique<detail::ErrorBox>(BindingError(Status::GenericFailure(), std::string(failure_text))));
}

namespace detail {

StartGuard::~StartGuard() {
  if (tsfn_) napi_release_threadsafe_function(tsfn_, napi_tsfn_abort);
  release_this_ref(env_, this_ref_);
}

}  // namespace detail

}  // namespace qavrel::napi
