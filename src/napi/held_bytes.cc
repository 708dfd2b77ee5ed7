/*
 * Keeps JavaScript values alive by reference while native code uses them, with the references
 * deleted on the JavaScript thread. held makes the reference and pairs it with the releaser found
 * in EnvData, and adopt notes the thread. On reset the reference is deleted directly on that
 * thread, or sent through the gate to release_on_js_thread from another. The releaser is picked up
 * at the moment a value is held, so it must be in EnvData by then.
 */
#include "napi/held_bytes.h"

#include <utility>

#include "napi/convert.h"
#include "napi/env_data.h"

namespace qavrel::napi {

namespace {

napi_value custom_gc(napi_env, napi_callback_info) { return nullptr; }

void release_on_js_thread(napi_env env, napi_value, void*, void* data) {
  auto ref = static_cast<napi_ref>(data);
  // At teardown the host passes a null env for calls still queued, and nothing can be deleted
  // through it.
  if (env) napi_delete_reference(env, ref);
}

}  // namespace

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this != &other) {
    reset();
    env_ = std::exchange(other.env_, nullptr);
    ref_ = std::exchange(other.ref_, nullptr);
    releaser_ = std::move(other.releaser_);
    // Copied, not taken anew: the reference belongs to the thread that made it, wherever its
    // holder now lives.
    js_thread_ = other.js_thread_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

namespace {

JsResult<HeldBytes> held(napi_env env, napi_value value, const char* refused) {
  napi_ref ref;
  QAVREL_NAPI(napi_create_reference(env, value, 1, &ref), refused);
  EnvData* d = env_data(env);
  return HeldBytes::adopt(env, ref, d ? d->custom_gc : nullptr);
}

}  // namespace

HeldBytes HeldBytes::adopt(napi_env env, napi_ref ref, std::shared_ptr<TsfnGate> releaser) {
  HeldBytes out;
  out.env_ = env;
  out.ref_ = ref;
  out.releaser_ = std::move(releaser);
  // Takes the calling thread as the owner, so this must run on the JavaScript thread.
  out.js_thread_ = std::this_thread::get_id();
  return out;
}

JsResult<HeldBytes> HeldBytes::from_buffer(napi_env env, napi_value value) {
  bool is_buffer = false;
  if (napi_is_buffer(env, value, &is_buffer) != napi_ok || !is_buffer) {
    return Err(BindingError(Status::InvalidArg(), "Failed to get Buffer pointer and length"));
  }
  HeldBytes out = QAVREL_TRY(held(env, value, "Failed to create reference from Buffer"));
  void* data = nullptr;
  size_t size = 0;
  // If this fails, the destructor of `out` drops the reference made above.
  QAVREL_NAPI(napi_get_buffer_info(env, value, &data, &size), "Failed to get Buffer pointer and length");
  out.data_ = static_cast<const uint8_t*>(data);
  out.size_ = size;
  return out;
}

JsResult<HeldBytes> HeldBytes::hold(napi_env env, napi_value value) {
  return held(env, value, "failed to create napi ref");
}

void HeldBytes::reset() {
  if (ref_) {
    if (std::this_thread::get_id() == js_thread_) {
      napi_delete_reference(env_, ref_);
    } else if (releaser_) {
      // Refused only when the environment has gone, and its references with it.
      releaser_->call(ref_, napi_tsfn_nonblocking);
    }
  }
  releaser_.reset();
  env_ = nullptr;
  ref_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

JsResult<std::shared_ptr<TsfnGate>> create_custom_gc(napi_env env) {
  napi_value fn, name;
  QAVREL_NAPI(napi_create_function(env, "custom_gc", NAPI_AUTO_LENGTH, custom_gc, nullptr, &fn),
              "Failed to create function `custom_gc`");
  QAVREL_NAPI(napi_create_string_utf8(env, "CustomGC", NAPI_AUTO_LENGTH, &name),
              "Failed to create the name of `CustomGC`");
  napi_threadsafe_function tsfn;
  auto gate = TsfnGate::make();
  // The gate has to exist before the function, being its finalizer data; set hands it the function
  // afterwards.
  void* gate_data = TsfnGate::finalize_data(gate);
  // Queue size 0 means no limit, so a nonblocking call from reset is not refused for a full queue.
  if (napi_status s = napi_create_threadsafe_function(env, fn, nullptr, name, 0, 1, gate_data, TsfnGate::finalize,
                                                      nullptr, release_on_js_thread, &tsfn);
      s != napi_ok) {
    // No finalizer runs for a function that was not created, so its data is freed here.
    delete static_cast<std::shared_ptr<TsfnGate>*>(gate_data);
    return Err(BindingError(Status(s), "Failed to create threadsafe function `CustomGC`"));
  }
  gate->set(tsfn);
  QAVREL_NAPI(napi_unref_threadsafe_function(env, tsfn), "Failed to unref `CustomGC`");
  return gate;
}

}  // namespace qavrel::napi
