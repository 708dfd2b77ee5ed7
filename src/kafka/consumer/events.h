// onEvents: the delivery loops that hand the consumer's group events to JavaScript callbacks.
#pragma once

#include <asio/awaitable.hpp>

#include <node_api.h>

#include "kafka/consumer/context.h"
#include "kafka/consumer/kafka_consumer.h"
#include "napi/binding_error.h"
#include "napi/threadsafe_function.h"

namespace qavrel::kafka::consumer {

// Runs on the runtime until `disconnect` (the consumer's events_end signal) is raised or the event
// channel closes: each new event (the latest one only) is queued for `event_callback`. Holds
// nothing of the consumer but the two receivers.
asio::awaitable<void> deliver_events(EventChannel::Receiver events, DisconnectSignal::Receiver disconnect,
                                     napi::ThreadsafeFunction event_callback);

// The call-on-JavaScript-thread function of an event callback; `data` is a heap KafkaEvent.
void call_event_callback(napi_env env, napi_value callback, void* context, void* data);

// { name, payload: { action?, tpl } }
napi::JsResult<napi_value> kafka_event_to_js(napi_env env, const KafkaEvent& event);

// onEvents' work after the unwrap: makes the function and starts the loop.
napi::JsResult<Unit> start_event_delivery(napi_env env, const KafkaConsumer& state, napi_value callback);

}  // namespace qavrel::kafka::consumer
