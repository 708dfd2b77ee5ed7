/*
 * Connects the JavaScript class KafkaClientConfig to its native state. The constructor reads the
 * script's record, derives the client settings from it and attaches both to the new object; the
 * getter and the two factory methods start by unwrapping that state from `this`. Failures travel
 * as JsResult through QAVREL_TRY out to napi::run_callback, so a callback stops at its first
 * failing step.
 */
#include "kafka/kafka_client_config_binding.h"

#include <memory>

#include "kafka/classes.h"
#include "kafka/configuration_binding.h"
#include "kafka/consumer/consumer_helper.h"
#include "kafka/kafka_client_config.h"
#include "kafka/producer/kafka_producer.h"
#include "log/log.h"
#include "napi/convert.h"
#include "napi/registry.h"

namespace qavrel::kafka {

using napi::BindingError;
using napi::JsResult;

JsResult<KafkaClientConfigState*> unwrap_kafka_client_config(napi_env env, napi_value this_arg) {
  // The tag is the one the constructor wraps with, which is what makes the cast back from void*
  // match.
  void* native = QAVREL_TRY(napi::unwrap_instance(
      env, this_arg, kKafkaClientConfigType,
      "Failed to unwrap exclusive reference of `KafkaClientConfig` type from napi value"));
  return static_cast<KafkaClientConfigState*>(native);
}

namespace client_config_js {

napi_value constructor(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    auto args = QAVREL_TRY(napi::get_call_args(env, info, 1));
    KafkaConfiguration record = QAVREL_TRY(read_kafka_configuration(env, args.arg(0)));
    log::init_logging_once(record.log_level);
    auto state = std::make_unique<KafkaClientConfigState>();
    KafkaConfiguration copy = clone_kafka_configuration(record);
    state->client_config = build_client_config(copy);
    // The record is kept beside the settings built from it: the getter needs the record, the
    // factories need the settings. The move comes last because the lines above still read it.
    state->kafka_configuration = std::move(record);
    // release() gives up ownership here; once the wrap succeeds, the lambda deletes the state when
    // the object is finalized.
    auto wrapped = napi::wrap_instance(env, args.this_arg, kKafkaClientConfigType, state.release(),
                                       [](napi_env, void* data, void*) {
                                         delete static_cast<KafkaClientConfigState*>(data);
                                       });
    if (!wrapped.ok()) {
      return Err(BindingError(wrapped.error().status, "Failed to initialize class `KafkaClientConfig`"));
    }
    return args.this_arg;
  });
}

napi_value configuration(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    auto args = QAVREL_TRY(napi::get_call_args(env, info, 0));
    KafkaClientConfigState* state = QAVREL_TRY(unwrap_kafka_client_config(env, args.this_arg));
    // Converts a clone, so the stored record stays whole for the next read.
    return write_kafka_configuration(env, clone_kafka_configuration(state->kafka_configuration));
  });
}

napi_value create_consumer(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    auto args = QAVREL_TRY(napi::get_call_args(env, info, 1));
    KafkaClientConfigState* state = QAVREL_TRY(unwrap_kafka_client_config(env, args.this_arg));
    ConsumerConfiguration record = QAVREL_TRY(read_consumer_configuration(env, args.arg(0)));
    return consumer::create_kafka_consumer(std::move(record), state->client_config, env);
  });
}

napi_value create_producer(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    auto args = QAVREL_TRY(napi::get_call_args(env, info, 1));
    KafkaClientConfigState* state = QAVREL_TRY(unwrap_kafka_client_config(env, args.this_arg));
    ProducerConfiguration record = QAVREL_TRY(read_producer_configuration(env, args.arg(0)));
    // Absent options get their defaults in create_kafka_producer: 5000 ms for the queue timeout
    // and true for auto flush. A failure returns before the wrap, so no JavaScript object is made
    // for a producer that did not start.
    auto producer = QAVREL_TRY(producer::create_kafka_producer(state->client_config, record.queue_timeout,
                                                               record.auto_flush, std::move(record.configuration)));
    return producer::wrap_kafka_producer(env, std::move(producer));
  });
}

}  // namespace client_config_js
}  // namespace qavrel::kafka
