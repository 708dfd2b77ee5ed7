// Creating a KafkaConsumer: settings layering, the librdkafka consumer and its context, the
// native state and the JavaScript object.
#pragma once

#include <node_api.h>

#include "kafka/configuration.h"
#include "napi/binding_error.h"
#include "rdkafka/client_config.h"

namespace qavrel::kafka::consumer {

inline constexpr const char* kConsumerHelperTarget = "qavrel::kafka::consumer::consumer_helper";

// Events the consumer queue carries: error, rebalance, offset commit, statistics, OAUTHBEARER
// token refresh.
inline constexpr int kConsumerEvents = 376;

// JavaScript thread. Returns the new KafkaConsumer object.
napi::JsResult<napi_value> create_kafka_consumer(ConsumerConfiguration config, const rdkafka::ClientConfig& client_config,
                                                 napi_env env);

}  // namespace qavrel::kafka::consumer
