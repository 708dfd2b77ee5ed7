#include "napi/promise.h"

#include "napi/convert.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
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

using Clock = std::chrono::steady_clock;

// How long settlements may run one after the other on the JavaScript thread within one turn of
// the event loop, the microtasks that each one starts included (a caller's next send, say),
// before the rest wait for the next turn. The host runs up to a thousand queued calls of a
// thread-safe function in one go: several large sends completing together would otherwise hold
// timers and I/O up for as long as all of them take.
constexpr auto kTurnBudget = std::chrono::microseconds(1000);

// The data of a call that settles what waits, rather than a box of its own.
char drain_call;

// The delivery path of one environment: its thread-safe function, and how many of its Promises
// are pending. Touched on that environment's JavaScript thread only, except for the map.
//
// A turn's settlements run within a window that opens with the first of them. Opening it posts a
// marker to a second thread-safe function, made before the first: libuv serves a loop's async
// handles in the order they were made, each at most once per pass, so the marker comes at the
// next turn, ahead of that turn's settlements, and closes the window. A settlement that finds the
// window spent waits, and so does every one after it, in their order; the marker then hands
// them to the delivery function again, whose next turn settles them.
struct Delivery {
  napi_env env = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  napi_threadsafe_function turn_tsfn = nullptr;
  std::shared_ptr<TsfnGate> gate;
  size_t pending = 0;
  // Settlements held over to a later turn, in arrival order.
  std::deque<std::unique_ptr<SettleBox>> waiting;
  // When this turn's window opened; while it is open, a marker is on its way.
  std::optional<Clock::time_point> window;
  // Thread-safe functions not finalised yet: the last finaliser deletes the delivery.
  int functions = 0;
};

std::mutex deliveries_mutex;
std::unordered_map<napi_env, Delivery*> deliveries;

Delivery* find_delivery(napi_env env) {
  std::lock_guard lock(deliveries_mutex);
  auto it = deliveries.find(env);
  return it == deliveries.end() ? nullptr : it->second;
}

void release_function(Delivery* delivery) {
  if (--delivery->functions == 0) delete delivery;
}

// The delivery function's finaliser (its environment is torn down): later calls are refused by
// the gate, what waited can no longer settle, and the environment's entry goes.
void finalize_delivery(napi_env, void* data, void*) {
  auto* delivery = static_cast<Delivery*>(data);
  TsfnGate::finalize(nullptr, TsfnGate::finalize_data(delivery->gate), nullptr);
  delivery->tsfn = nullptr;
  for (auto& box : delivery->waiting) box->abandon();
  delivery->waiting.clear();
  {
    std::lock_guard lock(deliveries_mutex);
    if (auto it = deliveries.find(delivery->env); it != deliveries.end() && it->second == delivery) {
      deliveries.erase(it);
    }
  }
  release_function(delivery);
}

void finalize_turn(napi_env, void* data, void*) {
  auto* delivery = static_cast<Delivery*>(data);
  delivery->turn_tsfn = nullptr;
  delivery->window.reset();
  release_function(delivery);
}

// One Promise fewer pending; the last one lets the event loop end again.
void settled_one(napi_env env, Delivery* delivery) {
  if (!delivery) return;
  if (delivery->pending > 0 && --delivery->pending == 0) napi_unref_threadsafe_function(env, delivery->tsfn);
}

// Converts a box and settles its Promise. Nothing in here may throw into the host: a failure of
// the conversion (an allocation, say) still rejects the Promise, and the reference is released
// once either way.
void settle_box(napi_env env, Delivery* delivery, std::unique_ptr<SettleBox> box) {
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

// Whether one more settlement fits into this turn; the first one opens the window. Where no
// marker can be posted (the environment is closing), nothing is held back.
bool window_has_room(Delivery* delivery) {
  const auto now = Clock::now();
  if (delivery->window) return now - *delivery->window < kTurnBudget;
  if (delivery->turn_tsfn &&
      napi_call_threadsafe_function(delivery->turn_tsfn, nullptr, napi_tsfn_nonblocking) == napi_ok) {
    delivery->window = now;
  }
  return true;
}

// Settles the first of what waits, if the turn has room. One settlement per call of the
// delivery function: the host runs the microtasks that it starts (a caller's next send, say)
// before the next call, so the window counts them too. A call to settle the next is queued
// behind; what still waits when the window is spent waits for the marker.
void drain(napi_env env, Delivery* delivery) {
  while (!delivery->waiting.empty() && window_has_room(delivery)) {
    std::unique_ptr<SettleBox> box = std::move(delivery->waiting.front());
    delivery->waiting.pop_front();
    settle_box(env, delivery, std::move(box));
    if (delivery->waiting.empty()) return;
    if (delivery->tsfn && napi_call_threadsafe_function(delivery->tsfn, &drain_call, napi_tsfn_nonblocking) == napi_ok) {
      return;
    }
    // The environment is closing: the rest settles here.
  }
}

// The delivery function's callback: runs on the JavaScript thread with the environment's
// delivery as context.
void settle(napi_env env, napi_value, void* context, void* data) {
  if (data == &drain_call) {
    if (env) drain(env, static_cast<Delivery*>(context));
    return;
  }
  std::unique_ptr<SettleBox> box(static_cast<SettleBox*>(data));
  if (!env) {
    // The environment is going away; nobody can see the Promise any more.
    box->abandon();
    return;
  }
  auto* delivery = static_cast<Delivery*>(context);
  delivery->waiting.push_back(std::move(box));
  drain(env, delivery);
}

// The marker's callback: the event loop has turned since the window opened.
void turned(napi_env env, napi_value, void* context, void*) {
  if (!env) return;
  auto* delivery = static_cast<Delivery*>(context);
  delivery->window.reset();
  if (delivery->waiting.empty()) return;
  // Settled by the delivery function, which is served after this one in the same turn: what
  // reaches it meanwhile stays behind them.
  if (!delivery->tsfn || napi_call_threadsafe_function(delivery->tsfn, &drain_call, napi_tsfn_nonblocking) != napi_ok) {
    drain(env, delivery);
  }
}

JsResult<Delivery*> delivery_of(napi_env env) {
  if (Delivery* delivery = find_delivery(env)) return delivery;
  napi_value name, turn_name;
  QAVREL_NAPI(napi_create_string_utf8(env, "napi_resolve_deferred", NAPI_AUTO_LENGTH, &name),
              "Create async resource name in JsDeferred failed");
  QAVREL_NAPI(napi_create_string_utf8(env, "qavrel::turn", NAPI_AUTO_LENGTH, &turn_name),
              "Create async resource name in JsDeferred failed");
  auto delivery = std::make_unique<Delivery>();
  delivery->env = env;
  delivery->gate = TsfnGate::make();
  // The marker's function first (see Delivery). Without it settlements are not held back.
  if (napi_create_threadsafe_function(env, nullptr, nullptr, turn_name, 0, 1, delivery.get(), finalize_turn,
                                      delivery.get(), turned, &delivery->turn_tsfn) == napi_ok) {
    delivery->functions = 1;
    napi_unref_threadsafe_function(env, delivery->turn_tsfn);
  } else {
    delivery->turn_tsfn = nullptr;
  }
  if (napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, delivery.get(),
                                                      finalize_delivery, delivery.get(), settle, &delivery->tsfn);
      s != napi_ok) {
    // The marker's function, if made, goes again; its finaliser deletes the delivery.
    if (delivery->turn_tsfn) {
      napi_release_threadsafe_function(delivery->turn_tsfn, napi_tsfn_abort);
      delivery.release();
    }
    return Err(BindingError(Status(s), "Create threadsafe function in JsDeferred failed"));
  }
  ++delivery->functions;
  delivery->gate->set(delivery->tsfn);
  // Only pending Promises keep the event loop alive.
  napi_unref_threadsafe_function(env, delivery->tsfn);
  Delivery* out = delivery.release();  // the finalisers own it from here on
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

bool Settlement::claim(SettleBox& box) {
  if (settled_.exchange(true, std::memory_order_acq_rel)) {
    box.this_ref = nullptr;
    box.abandon();
    return false;
  }
  box.this_ref = this_ref_;
  box.deferred = deferred_;
  box.tsfn = tsfn_;
  box.gate = gate_;
  return true;
}

void Settlement::settle(std::unique_ptr<SettleBox> box) {
  if (claim(*box)) deliver(std::move(box));
}

void Settlement::settle_now(napi_env env, std::unique_ptr<SettleBox> box) {
  if (!claim(*box)) return;
  Delivery* delivery = find_delivery(env);
  // Settlements held over to a later turn come first: a result ready now does not overtake them.
  if (delivery && !delivery->waiting.empty()) {
    delivery->waiting.push_back(std::move(box));
    return;
  }
  settle_box(env, delivery, std::move(box));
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
