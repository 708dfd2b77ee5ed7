// The native state of a KafkaClientConfig object.
#pragma once

#include <node_api.h>

#include "kafka/configuration.h"
#include "napi/binding_error.h"
#include "rdkafka/client_config.h"

namespace qavrel::kafka {

struct KafkaClientConfigState {
  KafkaConfiguration kafka_configuration;
  rdkafka::ClientConfig client_config;
};

// "Failed to unwrap exclusive reference of `KafkaClientConfig` type from napi value".
napi::JsResult<KafkaClientConfigState*> unwrap_kafka_client_config(napi_env env, napi_value this_arg);

}  // namespace qavrel::kafka
