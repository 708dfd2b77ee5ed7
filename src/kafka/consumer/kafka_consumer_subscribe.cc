/*
 * Carries a JavaScript subscribe call from its raw arguments to a Promise that settles once the
 * consumer is subscribed. The callback reads its arguments on the JavaScript thread, copies what
 * it needs from the consumer's state into SubscribeHandles and hands a coroutine to
 * start_promise_async. The coroutine first normalises the argument to a list of topic configs,
 * then walks that list for creation and again for offsets, with one subscribe call for all topics
 * in between. Nothing is rolled back on failure: topics created before a later step fails stay
 * created.
 */
#include "kafka/consumer/kafka_consumer_subscribe.h"

#include <node_api.h>

#include "kafka/classes.h"
#include "kafka/consumer/consumer_helper_subscribe.h"
#include "kafka/consumer/consumer_helper_topics.h"
#include "kafka/consumer/kafka_consumer.h"
#include "kafka/errors.h"
#include "log/log.h"
#include "napi/convert.h"
#include "napi/promise_async.h"
#include "util/debug_text.h"

namespace qavrel::kafka::consumer {

std::vector<TopicPartitionConfig> topic_configs_from_argument(SubscriptionArgument argument) {
  if (auto* topic = std::get_if<std::string>(&argument)) {
    QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscribing to topic: {}", debug_quoted(*topic));
    TopicPartitionConfig config;
    // The log call above must come first, because this move leaves the string in the argument
    // unspecified.
    config.topic = std::move(*topic);
    return {std::move(config)};
  }
  auto& configs = std::get<std::vector<TopicPartitionConfig>>(argument);
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscribing to topic config: {}",
             fmt_topic_partition_config(configs, true));
  // `configs` is a reference into the by-value parameter, so without the move the whole list would
  // be copied.
  return std::move(configs);
}

// Both parameters are taken by value so that they live in the coroutine frame; references could
// dangle once the body suspends.
asio::awaitable<napi::JsResult<Unit>> run_subscribe(SubscribeHandles handles, SubscriptionArgument argument) {
  const std::vector<TopicPartitionConfig> configs = topic_configs_from_argument(std::move(argument));

  for (const TopicPartitionConfig& config : configs) {
    // Only an explicit false skips creation. An absent value does not compare equal to false, so a
    // plain topic name is provisioned too.
    if (config.create_topic == false) {
      QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Topic creation disabled for topic: {}", debug_quoted(config.topic));
      continue;
    }
    QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Creating topic if not exists: {}", debug_quoted(config.topic));
    // One call per entry, since partition count and replicas can differ between entries. The name
    // is copied because the subscription below needs it again.
    std::vector<std::string> names(1, config.topic);
    auto created = co_await create_topics_if_missing(std::move(names), handles.client_config,
                                                     handles.fetch_metadata_timeout, config.num_partitions,
                                                     config.replicas);
    if (!created.ok()) co_return Err(error_chain_with_context("Failed to create topics", std::move(created).error()));
  }

  std::vector<std::string> topics;
  topics.reserve(configs.size());
  for (const TopicPartitionConfig& config : configs) topics.push_back(config.topic);
  // A borrowed pointer: the shared_ptr in `handles` keeps the consumer alive until the coroutine
  // ends.
  rd_kafka_t* consumer = handles.consumer->handle();
  if (auto subscribed = subscribe_to_topics(consumer, topics); !subscribed.ok()) {
    co_return Err(error_chain_with_context("Failed to subscribe to topics", std::move(subscribed).error()));
  }

  for (const TopicPartitionConfig& config : configs) {
    // `all_offsets` takes precedence: when an entry has both fields, its `partition_offset` is
    // ignored. With neither, no offset is placed for the topic.
    if (config.all_offsets) {
      QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscribing to topic: {}. Setting all partitions to offset: {}",
                 config.topic, fmt_offset_model(*config.all_offsets));
      if (auto assigned =
              assign_all_partitions_offset(consumer, config.topic, *config.all_offsets, handles.fetch_metadata_timeout);
          !assigned.ok()) {
        co_return Err(error_chain_with_context("Failed to set partition offset", std::move(assigned).error()));
      }
    } else if (config.partition_offset) {
      QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscribing to topic: {} with partition offsets: {}",
                 config.topic, fmt_partition_offsets(*config.partition_offset));
      if (auto assigned = assign_partition_offsets(consumer, config.topic, *config.partition_offset); !assigned.ok()) {
        co_return Err(error_chain_with_context("Failed to assign partition offset", std::move(assigned).error()));
      }
    }
  }
  co_return Unit{};
}

}  // namespace qavrel::kafka::consumer

namespace qavrel::kafka::consumer_js {

using napi::JsResult;

// Everything that can fail before the Promise exists is thrown: the call, the reference on
// `this`, the unwrap (before the argument, so a wrong `this` is reported whatever the argument),
// the argument.
napi_value subscribe(napi_env env, napi_callback_info info) {
  return napi::run_callback(env, [&]() -> JsResult<napi_value> {
    const napi::CallArgs args = QAVREL_TRY(napi::get_call_args(env, info, 1));
    napi_ref this_ref = QAVREL_TRY(napi::take_this_ref(env, args.this_arg));
    // From here until the Promise is started, each failure path has to release `this_ref` itself,
    // which is why the next two results are checked by hand instead of with QAVREL_TRY.
    auto state = consumer::unwrap_kafka_consumer(env, args.this_arg);
    if (!state.ok()) {
      napi::release_this_ref(env, this_ref);
      return Err(std::move(state).error());
    }
    auto argument = consumer::read_subscription_argument(env, args.arg(0));
    if (!argument.ok()) {
      napi::release_this_ref(env, this_ref);
      return Err(std::move(argument).error());
    }
    consumer::SubscribeHandles handles{state.value()->consumer, state.value()->client_config,
                                       state.value()->fetch_metadata_timeout};
    return napi::start_promise_async<Unit>(
        env, this_ref,
        [handles = std::move(handles), argument = std::move(argument).value()]() mutable {
          return consumer::run_subscribe(std::move(handles), std::move(argument));
        },
        napi::resolve_unit);
  });
}

}  // namespace qavrel::kafka::consumer_js
