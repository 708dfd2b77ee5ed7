// Reading the configuration records from JavaScript and writing them back.
#pragma once

#include <node_api.h>

#include "kafka/configuration.h"
#include "napi/binding_error.h"

namespace qavrel::kafka {

napi::JsResult<KafkaConfiguration> read_kafka_configuration(napi_env env, napi_value value);
napi::JsResult<ConsumerConfiguration> read_consumer_configuration(napi_env env, napi_value value);
napi::JsResult<ProducerConfiguration> read_producer_configuration(napi_env env, napi_value value);

// Reads the property "configuration" of a record object (without the record suffix).
napi::JsResult<std::optional<ConfigurationMap>> read_configuration_map(napi_env env, napi_value record);

napi::JsResult<JsonValue> json_from_js(napi_env env, napi_value value);
napi::JsResult<napi_value> json_to_js(napi_env env, const JsonValue& value);

napi::JsResult<napi_value> write_kafka_configuration(napi_env env, const KafkaConfiguration& c);
napi::JsResult<napi_value> write_consumer_configuration(napi_env env, const ConsumerConfiguration& c);
napi::JsStatus write_configuration_map(napi_env env, napi_value object, const ConfigurationMap& map);

}  // namespace qavrel::kafka
