// KafkaConsumer.subscribe: the method's callback, its body (offsets checked, provisioning, the
// group subscription, the initial offsets) and the body's steps.
//
// The body runs on the runtime's workers and never blocks one: every librdkafka call that can
// wait (clients made and destroyed, metadata requests, subscribe, assign) runs on the blocking
// pool while the body waits for it.
#include <node_api.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kafka/classes.h"
#include "kafka/consumer/consumer_helper.h"
#include "kafka/consumer/kafka_consumer.h"
#include "kafka/consumer/partition_offsets.h"
#include "kafka/consumer/subscription_argument.h"
#include "kafka/errors.h"
#include "kafka/kafka_admin.h"
#include "log/log.h"
#include "napi/convert.h"
#include "napi/promise_async.h"
#include "rdkafka/handles.h"
#include "rdkafka/metadata.h"
#include "rdkafka/offset.h"
#include "runtime/on_blocking_pool.h"
#include "util/debug_text.h"

namespace qavrel::kafka::consumer {

namespace {

using napi::JsResult;
using rdkafka::KafkaError;
using rdkafka::TopicPartitionListPtr;

constexpr const char* kHelperTarget = kConsumerHelperTarget;

// What the body uses of the consumer's state, taken when the call starts: the body may outlive
// the state when its environment is torn down.
struct SubscribeHandles {
  std::shared_ptr<rdkafka::StreamingConsumer> consumer;
  rdkafka::ClientConfig client_config;
  std::chrono::milliseconds fetch_metadata_timeout;
};

// The size is only a first allocation: the list starts empty and grows when more is added.
TopicPartitionListPtr new_list(size_t size) {
  return TopicPartitionListPtr(rd_kafka_topic_partition_list_new(static_cast<int>(size)));
}

ChainedError unrepresentable_offset() {
  return ChainedError::from_kafka_error(KafkaError::set_partition_offset(RD_KAFKA_RESP_ERR__INVALID_ARG));
}

// A topic name becomes one entry with every optional field absent; a list stays as it is.
std::vector<TopicPartitionConfig> topic_configs_from_argument(SubscriptionArgument argument) {
  if (auto* topic = std::get_if<std::string>(&argument)) {
    QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscribing to topic: {}", debug_quoted(*topic));
    TopicPartitionConfig config;
    config.topic = std::move(*topic);
    return {std::move(config)};
  }
  auto& configs = std::get<std::vector<TopicPartitionConfig>>(argument);
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscribing to topic config: {}",
             fmt_topic_partition_config(configs, true));
  return std::move(configs);
}

// The first offset of the entries that librdkafka cannot be given (a negative one), as the
// rejection that it gets, so that a subscribe that must fail changes nothing first.
std::optional<napi::BindingError> refuse_unrepresentable_offsets(const std::vector<TopicPartitionConfig>& configs) {
  for (const TopicPartitionConfig& config : configs) {
    if (config.all_offsets) {
      if (!offset_model_to_offset(*config.all_offsets).to_raw()) {
        return error_chain_with_context("Failed to set partition offset", unrepresentable_offset());
      }
    } else if (config.partition_offset) {
      for (const PartitionOffset& entry : *config.partition_offset) {
        if (!offset_model_to_offset(entry.offset).to_raw()) {
          return error_chain_with_context("Failed to assign partition offset", unrepresentable_offset());
        }
      }
    }
  }
  return std::nullopt;
}

// One provisioning run with an admin client of its own, released before it returns. A failure of
// the run after the admin client exists is "Fail to create topic: " and the failure's chained text.
asio::awaitable<Result<Unit, ChainedError>> create_topics_if_missing(std::vector<std::string> names,
                                                                     const rdkafka::ClientConfig& client_config,
                                                                     std::chrono::milliseconds fetch_metadata_timeout,
                                                                     std::optional<int32_t> num_partitions,
                                                                     std::optional<int32_t> replicas) {
  auto create_step = [&client_config, fetch_metadata_timeout] {
    return create_kafka_admin(client_config, fetch_metadata_timeout);
  };
  auto admin = co_await runtime::on_blocking_pool(std::move(create_step));
  if (!admin.ok()) co_return Err(ChainedError::from_kafka_error(admin.error()));
  auto created = co_await create_topics(admin.value(), names, num_partitions, replicas);
  Result<Unit, ChainedError> outcome = Unit{};
  if (created.ok()) {
    QAVREL_LOG(log::Level::Debug, kHelperTarget, "Topic(s) created: {}", debug_names(names));
  } else {
    const std::string chained = created.error().chained_text();
    QAVREL_LOG(log::Level::Warn, kHelperTarget, "Fail to create topic {}", chained);
    outcome = Err(ChainedError("Fail to create topic: " + chained));
  }
  // The admin client goes on both paths: its polling thread is joined and its handle destroyed.
  auto release_step = [client = std::move(admin.value().admin_client)]() mutable {
    client.reset();
    return Unit{};
  };
  co_await runtime::on_blocking_pool(std::move(release_step));
  co_return outcome;
}

// "Can't subscribe to specified topic(s): [...]. Error: " and the error's long form.
ChainedError build_subscribe_error(const std::vector<std::string>& topics, KafkaError error) {
  return ChainedError(
      fmt::format("Can't subscribe to specified topic(s): {}. Error: {}", debug_names(topics), error.long_form()));
}

// Subscribes `consumer` to every name (partition -1), in order; a name given twice is handed to
// librdkafka once. A name with a NUL character fails before librdkafka is called. Blocking.
Result<Unit, ChainedError> subscribe_to_topics(rd_kafka_t* consumer, const std::vector<std::string>& topics) {
  for (const std::string& topic : topics) {
    if (topic.find('\0') != std::string::npos) {
      return Err(ChainedError(fmt::format("Topic name {} contains a NUL character", debug_quoted(topic))));
    }
  }
  rd_kafka_resp_err_t err;
  {
    // librdkafka refuses a subscription that names a topic twice; subscribing to it once is the
    // same subscription.
    TopicPartitionListPtr list = new_list(topics.size());
    for (const std::string& topic : topics) {
      if (!rd_kafka_topic_partition_list_find(list.get(), topic.c_str(), RD_KAFKA_PARTITION_UA)) {
        rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
      }
    }
    err = rd_kafka_subscribe(consumer, list.get());
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(build_subscribe_error(topics, KafkaError::subscription(rd_kafka_err2str(err))));
  }
  QAVREL_LOG(log::Level::Debug, kHelperTarget, "Subscribed to topic(s): {}", debug_names(topics));
  return Unit{};
}

// The explicit assignment of a whole subscribe: every entry's partitions in one list, handed to
// librdkafka once (each assign replaces the one before it). A partition named again takes the
// later entry's offset.
class Assignment {
 public:
  void put(const std::string& topic, int32_t partition, int64_t offset) {
    rd_kafka_topic_partition_t* element = rd_kafka_topic_partition_list_find(list_.get(), topic.c_str(), partition);
    if (!element) element = rd_kafka_topic_partition_list_add(list_.get(), topic.c_str(), partition);
    element->offset = offset;
  }
  rd_kafka_topic_partition_list_t* list() const { return list_.get(); }

 private:
  TopicPartitionListPtr list_ = new_list(0);
};

// Every partition that the topic's metadata lists, at `model`. Only a failed metadata request
// fails it. Blocks for up to the time-out.
Result<Unit, ChainedError> add_all_partitions_offset(Assignment& assignment, rd_kafka_t* consumer,
                                                     const std::string& topic, const OffsetModel& model,
                                                     std::chrono::milliseconds fetch_metadata_timeout) {
  const rdkafka::Offset offset = offset_model_to_offset(model);
  QAVREL_LOG(log::Level::Debug, kHelperTarget, "Setting offset to: {}", offset.text());
  auto metadata = rdkafka::fetch_metadata(consumer, topic, fetch_metadata_timeout);
  if (!metadata.ok()) return Err(ChainedError::from_kafka_error(metadata.error()));
  // Checked before anything was done (refuse_unrepresentable_offsets).
  const int64_t raw = offset.to_raw().value_or(rdkafka::Offset::kRawInvalid);
  const rd_kafka_metadata_t& md = metadata.value().raw();
  for (int t = 0; t < md.topic_cnt; ++t) {
    const rd_kafka_metadata_topic_t& meta_topic = md.topics[t];
    for (int p = 0; p < meta_topic.partition_cnt; ++p) {
      const int32_t partition = meta_topic.partitions[p].id;
      QAVREL_LOG(log::Level::Debug, kHelperTarget, "Adding partition: {}", partition);
      assignment.put(topic, partition, raw);
    }
    QAVREL_LOG(log::Level::Debug, kHelperTarget, "Offset set to: {}", offset.text());
  }
  return Unit{};
}

// Exactly the listed partitions of `topic` at their offsets.
void add_partition_offsets(Assignment& assignment, const std::string& topic,
                           const std::vector<PartitionOffset>& offsets) {
  for (const PartitionOffset& entry : offsets) {
    const rdkafka::Offset offset = offset_model_to_offset(entry.offset);
    QAVREL_LOG(log::Level::Debug, kHelperTarget, "Adding partition: {} with offset: {} for topic: {}", entry.partition,
               offset.text(), debug_quoted(topic));
    assignment.put(topic, entry.partition, offset.to_raw().value_or(rdkafka::Offset::kRawInvalid));
  }
}

// The initial offsets of every entry that carries some, assigned at once. Blocking.
JsResult<Unit> assign_offsets(rd_kafka_t* consumer, rdkafka::FetchedQueue& fetched,
                              const std::vector<TopicPartitionConfig>& configs,
                              std::chrono::milliseconds fetch_metadata_timeout) {
  Assignment assignment;
  bool any = false;
  for (const TopicPartitionConfig& config : configs) {
    if (config.all_offsets) {
      QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscribing to topic: {}. Setting all partitions to offset: {}",
                 config.topic, fmt_offset_model(*config.all_offsets));
      if (auto added =
              add_all_partitions_offset(assignment, consumer, config.topic, *config.all_offsets, fetch_metadata_timeout);
          !added.ok()) {
        return Err(error_chain_with_context("Failed to set partition offset", std::move(added).error()));
      }
      any = true;
    } else if (config.partition_offset) {
      QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Subscribing to topic: {} with partition offsets: {}",
                 config.topic, fmt_partition_offsets(*config.partition_offset));
      add_partition_offsets(assignment, config.topic, *config.partition_offset);
      any = true;
    }
  }
  if (!any) return Unit{};
  // The assignment replaces the one before: its partitions' messages come to the fetched queue.
  fetched.forward(consumer, assignment.list(), true);
  if (rd_kafka_resp_err_t err = rd_kafka_assign(consumer, assignment.list()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(error_chain_with_context("Failed to assign partition offset",
                                        ChainedError::from_kafka_error(KafkaError::subscription(rd_kafka_err2str(err)))));
  }
  for (const TopicPartitionConfig& config : configs) {
    if (config.all_offsets) QAVREL_LOG(log::Level::Debug, kHelperTarget, "Assigning topic: {}", debug_quoted(config.topic));
  }
  return Unit{};
}

asio::awaitable<JsResult<Unit>> run_subscribe(SubscribeHandles handles, SubscriptionArgument argument) {
  const std::vector<TopicPartitionConfig> configs = topic_configs_from_argument(std::move(argument));
  if (auto refused = refuse_unrepresentable_offsets(configs)) co_return Err(std::move(*refused));

  for (const TopicPartitionConfig& config : configs) {
    if (config.create_topic == false) {
      QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Topic creation disabled for topic: {}", debug_quoted(config.topic));
      continue;
    }
    QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Creating topic if not exists: {}", debug_quoted(config.topic));
    std::vector<std::string> names(1, config.topic);
    auto created = co_await create_topics_if_missing(std::move(names), handles.client_config,
                                                     handles.fetch_metadata_timeout, config.num_partitions,
                                                     config.replicas);
    if (!created.ok()) co_return Err(error_chain_with_context("Failed to create topics", std::move(created).error()));
  }

  std::vector<std::string> topics;
  topics.reserve(configs.size());
  for (const TopicPartitionConfig& config : configs) topics.push_back(config.topic);
  auto subscribe_step = [consumer = handles.consumer, &topics] { return subscribe_to_topics(consumer->handle(), topics); };
  auto subscribed = co_await runtime::on_blocking_pool(std::move(subscribe_step));
  if (!subscribed.ok()) {
    co_return Err(error_chain_with_context("Failed to subscribe to topics", std::move(subscribed).error()));
  }

  auto assign_step = [consumer = handles.consumer, &configs, timeout = handles.fetch_metadata_timeout] {
    return assign_offsets(consumer->handle(), consumer->fetched(), configs, timeout);
  };
  auto assigned = co_await runtime::on_blocking_pool(std::move(assign_step));
  co_return assigned;
}

}  // namespace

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
