#include "napi/promise.h"

#include "napi/convert.h"

#include <mutex>
#include <unordered_map>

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

// The delivery path of one environment: its thread-safe function, and how many of its Promises
// are pending. Touched on that environment's JavaScript thread only, except for the map.
struct Delivery {
  napi_env env = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  std::shared_ptr<TsfnGate> gate;
  size_t pending = 0;
};

std::mutex deliveries_mutex;
std::unordered_map<napi_env, Delivery*> deliveries;

Delivery* find_delivery(napi_env env) {
  std::lock_guard lock(deliveries_mutex);
  auto it = deliveries.find(env);
  return it == deliveries.end() ? nullptr : it->second;
}

// The thread-safe function's finaliser (its environment is torn down): later calls are refused
// by the gate, and the environment's entry goes.
void finalize_delivery(napi_env, void* data, void*) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  TsfnGate::finalize(nullptr, TsfnGate::finalize_data(delivery->gate), nullptr);
  std::lock_guard lock(deliveries_mutex);
  if (auto it = deliveries.find(delivery->env); it != deliveries.end() && it->second == delivery.get()) {
    deliveries.erase(it);
  }
}

// One Promise fewer pending; the last one lets the event loop end again.
void settled_one(napi_env env, Delivery* delivery) {
  if (!delivery) return;
  if (delivery->pending > 0 && --delivery->pending == 0) napi_unref_threadsafe_function(env, delivery->tsfn);
}

// The resolver: runs on the JavaScript thread with the environment's delivery as context. Nothing
// in here may throw into the host: a failure of the conversion (an allocation, say) still rejects
// the Promise, and the reference is released once either way.
void settle(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<SettleBox> box(static_cast<SettleBox*>(data));
  if (!env) {
    // The environment is going away; nobody can see the Promise any more.
    box->abandon();
    return;
  }
  auto* delivery = static_cast<Delivery*>(context);
  napi_deferred deferred = box->deferred;
  release_this_ref(env, std::exchange(box->this_ref, nullptr));
  settled_one(env, delivery);
  bool settled = false;
  try {
    JsResult<napi_value> value = box->settle_value(env);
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
    if (!settled) reject_plain(env, deferred);
  }
}

JsResult<Delivery*> delivery_of(napi_env env) {
  if (Delivery* delivery = find_delivery(env)) return delivery;
  napi_value name;
  QAVREL_NAPI(napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name),
              "Create async resource name in JsDeferred failed");
  auto delivery = std::make_unique<Delivery>();
  delivery->env = env;
  delivery->gate = TsfnGate::make();
  if (napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, delivery.get(),
                                                      finalize_delivery, delivery.get(), settle, &delivery->tsfn);
      s != napi_ok) {
    return Err(BindingError(Status(s), "Create threadsafe function in JsDeferred failed"));
  }
  delivery->gate->set(delivery->tsfn);
  // Only pending Promises keep the event loop alive.
  napi_unref_threadsafe_function(env, delivery->tsfn);
  Delivery* out = delivery.release();  // the finaliser owns it from here on
  std::lock_guard lock(deliveries_mutex);
  deliveries[env] = out;
  return out;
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
  Delivery* delivery = QAVREL_TRY(delivery_of(env));
  DeferredPromise out;
  QAVREL_NAPI(napi_create_promise(env, &out.deferred, &out.promise), "Create promise in JsDeferred failed");
  out.tsfn = delivery->tsfn;
  out.gate = delivery->gate;
  if (delivery->pending++ == 0) napi_ref_threadsafe_function(env, delivery->tsfn);
  return out;
}

void abandon_deferred_promise(napi_env env, const DeferredPromise&) {
  if (Delivery* delivery = find_delivery(env)) settled_one(env, delivery);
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
  box->deferred = deferred_;
  box->tsfn = tsfn_;
  box->gate = gate_;
  deliver(std::move(box));
}

void Settlement::settle_now(napi_env env, std::unique_ptr<SettleBox> box) {
  if (settled_.exchange(true, std::memory_order_acq_rel)) {
    box->this_ref = nullptr;
    box->abandon();
    return;
  }
  box->this_ref = this_ref_;
  box->deferred = deferred_;
  box->tsfn = tsfn_;
  box->gate = gate_;
  napi::settle(env, nullptr, find_delivery(env), box.release());
}

void Settlement::fail(std::string_view failure_text) {
  if (settled_.load(std::memory_order_acquire)) return;
  settle(std::make_unique<detail::ErrorBox>(BindingError(Status::GenericFailure(), std::string(failure_text))));
}

namespace detail {

StartGuard::~StartGuard() {
  if (promise_) abandon_deferred_promise(env_, *promise_);
  release_this_ref(env_, this_ref_);
}

}  // namespace detail

}  // namespace qavrel::napi
