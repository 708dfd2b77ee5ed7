// KafkaProducer's methods: send, flush and inFlightCount.
#include <node_api.h>

#include <fmt/format.h>

#include "kafka/classes.h"
#include "kafka/producer/kafka_producer.h"
#include "napi/convert.h"
#include "napi/promise.h"
#include "napi/registry.h"

namespace qavrel::kafka {

using napi::BindingError;
using napi::JsResult;
using napi::Status;
using producer::DeliveryOutcome;
using producer::KafkaProducer;
using producer::MessageProducer;

namespace {

JsResult<KafkaProducer*> unwrap_kafka_producer(napi_env env, napi_value this_arg) {
  void* native = QAVREL_TRY(napi::unwrap_instance(
      env, this_arg, kKafkaProducerType, "Failed to unwrap exclusive reference of `KafkaProducer` type from napi value"));
  return static_cast<KafkaProducer*>(native);
}

JsResult<napi::HeldBytes> held_field(napi_env env, napi_value value) {
  return napi::HeldBytes::from_buffer(env, value);
}

JsResult<std::unordered_map<std::string, napi::HeldBytes>> read_headers(napi_env env, napi_value value) {
  napi_value names;
  QAVREL_NAPI(napi_get_property_names(env, value, &names), "Failed to get property names of given object");
  uint32_t length = 0;
  QAVREL_NAPI(napi_get_array_length(env, names, &length), "Failed to get Array length");
  std::unordered_map<std::string, napi::HeldBytes> out;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value name, text, item;
    QAVREL_NAPI(napi_get_element(env, names, i, &name), fmt::format("Failed to get element with index `{}`", i));
    QAVREL_NAPI(napi_coerce_to_string(env, name, &text), "Failed to convert napi value into String");
    std::string key = QAVREL_TRY(napi::to_string(env, text));
    QAVREL_NAPI(napi_get_property(env, value, text, &item), fmt::format("Failed to get property with field `{}`", key));
    if (QAVREL_TRY(napi::type_of(env, item)) == napi_undefined) continue;
    out.insert_or_assign(std::move(key), QAVREL_TRY(napi::HeldBytes::from_buffer(env, item)));
  }
  return out;
}

JsResult<MessageProducer> read_message(napi_env env, napi_value value) {
  constexpr const char* kRecord = "MessageProducer";
  MessageProducer m;
  m.payload = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "payload", held_field));
  m.key = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "key", held_field));
  m.headers = QAVREL_TRY(napi::read_optional_field(env, value, kRecord, "headers", read_headers));
  return m;
}

JsResult<std::vector<MessageProducer>> read_messages(napi_env env, napi_value value) {
  bool is_array = false;
  QAVREL_NAPI(napi_is_array(env, value, &is_array), "Failed to check whether the given value is an Array");
  if (!is_array) return Err(BindingError(Status::InvalidArg(), "Given value is not an Array"));
  uint32_t length = 0;
  QAVREL_NAPI(napi_get_array_length(env, value, &length), "Failed to get Array length");
  std::vector<MessageProducer> out;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    QAVREL_NAPI(napi_get_element(env, value, i, &element), fmt::format("Failed to get element with index `{}`", i));
    out.push_back(QAVREL_TRY(read_message(env, element)));
  }
  return out;
}

struct ProducerRecord {
  std::string topic;
  std::vector<MessageProducer> messages;
};

JsResult<ProducerRecord> read_producer_record(napi_env env, napi_value value) {
  constexpr const char* kRecord = "ProducerRecord";
  ProducerRecord r;
  r.topic = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "topic", napi::to_string));
  r.messages = QAVREL_TRY(napi::read_required_field(env, value, kRecord, "messages", read_messages));
  return r;
}

JsResult<napi_value> send_results_to_js(napi_env env, const std::vector<DeliveryOutcome>& outcomes) {
  napi_value array;
  QAVREL_NAPI(napi_create_array_with_length(env, outcomes.size(), &array), "Failed to create napi Array");
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const DeliveryOutcome& o = outcomes[i];
    napi_value obj = QAVREL_TRY(napi::make_object(env));
    QAVREL_TRY(napi::set_field(env, obj, "topic", QAVREL_TRY(napi::make_string(env, o.topic))));
    QAVREL_TRY(napi::set_field(env, obj, "partition", QAVREL_TRY(napi::make_int32(env, o.partition))));
    QAVREL_TRY(napi::set_field(env, obj, "offset", QAVREL_TRY(napi::make_int64(env, o.offset))));
    if (o.error) {
      napi_value err = QAVREL_TRY(napi::make_object(env));
      QAVREL_TRY(napi::set_field(env, err, "code", QAVREL_TRY(napi::make_int32(env, o.error->code))));
      QAVREL_TRY(napi::set_field(env, err, "message", QAVREL_TRY(napi::make_string(env, o.error->message))));
      QAVREL_TRY(napi::set_field(env, obj, "error", err));
    }
    QAVREL_NAPI(napi_set_element(env, array, static_cast<uint32_t>(i), obj),
                fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

// A send's result keeps the caller's Buffers until the resolver, so they are let go on the
// JavaScript thread in one go.
struct SendResult {
  std::vector<DeliveryOutcome> outcomes;
  std::vector<MessageProducer> messages;
};

JsResult<napi_value> resolve_send(napi_env env, SendResult& result) {
  result.messages.clear();
  return send_results_to_js(env, result.outcomes);
}

JsResult<napi_value> resolve_delivery_outcomes(napi_env env, std::vector<DeliveryOutcome>& outcomes) {
  return send_results_to_js(env, outcomes);
}

// Reads `this`, takes the reference on it and unwraps the producer; the reference is released
// again when a later step fails.
struct PromiseCall {
  napi::CallArgs args;
  napi_ref this_ref = nullptr;
  KafkaProducer* producer = nullptr;
};

JsResult<PromiseCall> begin_promise_call(napi_env env, napi_callback_info info, size_t argc) {
  PromiseCall call;
  call.args = QAVREL_TRY(napi::get_call_args(env, info, argc));
  call.this_ref = QAVREL_TRY(napi::take_this_ref(env, call.args.this_arg));
  auto producer = unwrap_kafka_producer(env, call.args.this_arg);
  if (!producer.ok()) {
    napi::release_this_ref(env, call.this_ref);
    return Err(std::move(producer).error());
  }
  call.producer = producer.value();
  return call;
}

}  // namespace

namespace producer_js {

napi_value send(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 1));
    auto record = read_producer_record(env, call.args.arg(0));
    if (!record.ok()) {
      napi::release_this_ref(env, call.this_ref);
      return Err(std::move(record).error());
    }
    auto shared = std::make_shared<ProducerRecord>(std::move(record).value());
    KafkaProducer* producer = call.producer;
    return napi::start_promise<SendResult>(
        env, call.this_ref,
        [producer, shared]() -> JsResult<SendResult> {
          auto outcomes = producer::send_messages(*producer, shared->topic, shared->messages);
          if (!outcomes.ok()) return Err(std::move(outcomes).error());
          return SendResult{std::move(outcomes).value(), std::move(shared->messages)};
        },
        resolve_send);
  });
}

napi_value flush(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    PromiseCall call = QAVREL_TRY(begin_promise_call(env, info, 0));
    KafkaProducer* producer = call.producer;
    return napi::start_promise<std::vector<DeliveryOutcome>>(
        env, call.this_ref, [producer]() { return producer::flush_and_collect(*producer); },
        resolve_delivery_outcomes);
  });
}

napi_value in_flight_count(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    auto args = QAVREL_TRY(napi::get_call_args(env, info, 0));
    KafkaProducer* producer = QAVREL_TRY(unwrap_kafka_producer(env, args.this_arg));
    return napi::make_int32(env, rd_kafka_outq_len(producer->producer->handle()));
  });
}

}  // namespace producer_js
}  // namespace qavrel::kafka
