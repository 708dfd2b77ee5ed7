#include "kafka/consumer/events.h"

#include <memory>
#include <optional>

#include "log/log.h"
#include "napi/convert.h"
#include "runtime/asio_runtime.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

asio::awaitable<void> deliver_events(EventChannel::Receiver events, DisconnectSignal::Receiver disconnect,
                                     napi::ThreadsafeFunction event_callback) {
  for (;;) {
    runtime::ChangeWait event_changed = events.wait_changed();
    runtime::ChangeWait disconnected = disconnect.wait_changed();
    auto outcome = co_await runtime::first_of(event_changed, disconnected);
    // A closed event channel (the consumer was released) ends the loop like a disconnect.
    if (outcome.index() == 1 || !std::get<0>(outcome)) break;
    // The copy and the version it belongs to are taken under one read lock, so an event sent in
    // between is seen at the next pass and not delivered twice.
    std::optional<KafkaEvent> copy = *events.borrow_and_update();
    if (!copy) continue;
    auto event = std::make_unique<KafkaEvent>(std::move(*copy));
    // Refused (the host is closing the function) or aborted: this event is lost.
    if (event_callback.call(event.get(), napi_tsfn_nonblocking)) (void)event.release();
  }
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscription to consumer events is stopped");
}

JsResult<napi_value> kafka_event_to_js(napi_env env, const KafkaEvent& event) {
  napi_value object = QAVREL_TRY(napi::make_object(env));
  QAVREL_TRY(napi::set_field(env, object, "name", QAVREL_TRY(napi::make_string(env, kafka_event_name(event.name)))));
  napi_value payload = QAVREL_TRY(napi::make_object(env));
  if (event.payload.action) {
    QAVREL_TRY(napi::set_field(env, payload, "action", QAVREL_TRY(napi::make_string(env, *event.payload.action))));
  }
  QAVREL_TRY(napi::set_field(env, payload, "tpl", QAVREL_TRY(topic_partitions_to_js(env, event.payload.tpl))));
  if (event.payload.error) {
    napi_value error = QAVREL_TRY(napi::make_object(env));
    QAVREL_TRY(napi::set_field(env, error, "code", QAVREL_TRY(napi::make_int32(env, event.payload.error->code))));
    QAVREL_TRY(napi::set_field(env, error, "message", QAVREL_TRY(napi::make_string(env, event.payload.error->message))));
    QAVREL_TRY(napi::set_field(env, payload, "error", error));
  }
  QAVREL_TRY(napi::set_field(env, object, "payload", payload));
  return object;
}

namespace {

// Hands what the callback threw, or a failure of the call itself, to the host's uncaught
// exception handling.
void raise_uncaught(napi_env env, napi_status status) {
  napi_value exception = nullptr;
  if (status == napi_pending_exception) {
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return;
  } else {
    napi_value code = nullptr, message = nullptr;
    const std::string_view name = Status(status).name();
    napi_create_string_utf8(env, name.data(), name.size(), &code);
    napi_create_string_utf8(env, "Call JavaScript callback failed in threadsafe function", NAPI_AUTO_LENGTH,
                            &message);
    if (napi_create_error(env, code, message, &exception) != napi_ok) return;
  }
  napi_fatal_exception(env, exception);
}

}  // namespace

void call_event_callback(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<KafkaEvent> event(static_cast<KafkaEvent*>(data));
  if (!env || !callback) return;
  napi_value receiver;
  if (napi_get_undefined(env, &receiver) != napi_ok) return;
  napi_status status;
  auto built = kafka_event_to_js(env, *event);
  if (built.ok()) {
    napi_value args[2];
    if (napi_get_null(env, &args[0]) != napi_ok) return;
    args[1] = built.value();
    status = napi_call_function(env, receiver, callback, 2, args, nullptr);
  } else {
    BindingError failure = std::move(built).error();
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      // What the host raised while the object was made is that failure; the call needs a clear slate.
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
    napi_value error = napi::binding_error_to_js(env, std::move(failure));
    status = napi_call_function(env, receiver, callback, 1, &error, nullptr);
  }
  if (status != napi_ok) raise_uncaught(env, status);
}

JsResult<Unit> start_event_delivery(napi_env env, const KafkaConsumer& state, napi_value callback) {
  // Only the query's success counts: the host refuses a callback that is not a function below.
  (void)QAVREL_TRY(napi::type_of(env, callback));
  napi::ThreadsafeFunction event_callback =
      QAVREL_TRY(napi::ThreadsafeFunction::create(env, callback, nullptr, call_event_callback));
  runtime::co_spawn_task(
      deliver_events(state.context().event_receiver_clone(), state.events_end_receiver, std::move(event_callback)),
      [](std::string_view) {});
  return Unit{};
}

}  // namespace qavrel::kafka::consumer
