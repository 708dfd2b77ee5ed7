// Type identities and member callbacks of the exported classes.
#pragma once

#include <node_api.h>

#include "napi/registry.h"

namespace qavrel::kafka {

// The identities differ from one another in both halves. A new class needs a pair that no other
// class has, because two classes with equal pairs could not be told apart by identity.
inline constexpr napi::TypeId kKafkaClientConfigType{0x6b61666b61636667ULL, 0x9d3c52a1f0e84b17ULL};
inline constexpr napi::TypeId kKafkaConsumerType{0x6b61666b61636f6eULL, 0x4e2f81c3a95d07b2ULL};
inline constexpr napi::TypeId kKafkaProducerType{0x6b61666b61707264ULL, 0x17a6e9d4c03b58f1ULL};

// Plain text that the compiler checks against no declaration, so a rename in C++ leaves it
// unchanged.
inline constexpr const char* kKafkaConsumerPath = "qavrel::kafka::consumer::kafka_consumer::KafkaConsumer";
inline constexpr const char* kKafkaProducerPath = "qavrel::kafka::producer::kafka_producer::KafkaProducer";

namespace client_config_js {
// The functions in these namespaces have the napi_callback signature, so their addresses can go
// straight into property descriptors. The receiver and the arguments are fetched through `info`,
// and a null return reaches JavaScript as undefined.
napi_value constructor(napi_env env, napi_callback_info info);
napi_value configuration(napi_env env, napi_callback_info info);
napi_value create_consumer(napi_env env, napi_callback_info info);
napi_value create_producer(napi_env env, napi_callback_info info);
}  // namespace client_config_js

namespace consumer_js {
napi_value assignment(napi_env env, napi_callback_info info);
napi_value commit(napi_env env, napi_callback_info info);
napi_value disconnect(napi_env env, napi_callback_info info);
napi_value get_config(napi_env env, napi_callback_info info);
napi_value get_subscription(napi_env env, napi_callback_info info);
napi_value on_events(napi_env env, napi_callback_info info);
napi_value pause(napi_env env, napi_callback_info info);
napi_value recv(napi_env env, napi_callback_info info);
napi_value recv_batch(napi_env env, napi_callback_info info);
napi_value resume(napi_env env, napi_callback_info info);
napi_value seek(napi_env env, napi_callback_info info);
napi_value subscribe(napi_env env, napi_callback_info info);
napi_value unsubscribe(napi_env env, napi_callback_info info);
}  // namespace consumer_js

namespace producer_js {
// A returned handle lives only as long as the handle scope of its call, so no callback may keep
// one for later without a reference.
napi_value flush(napi_env env, napi_callback_info info);
napi_value in_flight_count(napi_env env, napi_callback_info info);
napi_value send(napi_env env, napi_callback_info info);
}  // namespace producer_js

}  // namespace qavrel::kafka
