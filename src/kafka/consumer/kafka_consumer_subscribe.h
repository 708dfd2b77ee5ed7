// The body of KafkaConsumer.subscribe: provisioning, the group subscription, initial offsets.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "kafka/consumer/subscription_argument.h"
#include "napi/binding_error.h"
#include "rdkafka/client_config.h"
#include "rdkafka/consumer.h"
#include "util/result.h"

namespace qavrel::kafka::consumer {

// What the body uses of the consumer's state, taken when the call starts: the body may outlive
// the state when its environment is torn down.
struct SubscribeHandles {
  std::shared_ptr<rdkafka::StreamingConsumer> consumer;
  rdkafka::ClientConfig client_config;
  std::chrono::milliseconds fetch_metadata_timeout;
};

// A topic name becomes one entry with every optional field absent; a list stays as it is.
std::vector<TopicPartitionConfig> topic_configs_from_argument(SubscriptionArgument argument);

// Provisions each entry that may be created, subscribes to every entry's topic, then places the
// entries' initial offsets; the first failure ends it.
asio::awaitable<napi::JsResult<Unit>> run_subscribe(SubscribeHandles handles, SubscriptionArgument argument);

}  // namespace qavrel::kafka::consumer
