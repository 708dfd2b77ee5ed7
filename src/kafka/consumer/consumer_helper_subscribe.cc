/*
 * Carries out the librdkafka side of subscribing: joining by topic name, and placing partitions at
 * chosen offsets. subscribe_to_topics hands over the names and leaves the partitions to the group,
 * while the two assign functions build an explicit partition list and set it on the same consumer.
 * An explicit assignment can therefore stand beside a subscription, which is why a later subscribe
 * first checks whether to give it up.
 */
#include "kafka/consumer/consumer_helper_subscribe.h"

#include <fmt/format.h>

#include "kafka/kafka_admin.h"
#include "log/log.h"
#include "rdkafka/handles.h"
#include "rdkafka/metadata.h"
#include "rdkafka/offset.h"
#include "util/debug_text.h"

namespace qavrel::kafka::consumer {

namespace {

// The same text as kConsumerHelperTarget, so these lines share a log target with consumer
// creation.
constexpr const char* kTarget = "qavrel::kafka::consumer::consumer_helper";

using rdkafka::KafkaError;
using rdkafka::TopicPartitionListPtr;

// The size is only a first allocation: the list starts empty and grows when more is added.
TopicPartitionListPtr new_list(size_t size) {
  return TopicPartitionListPtr(rd_kafka_topic_partition_list_new(static_cast<int>(size)));
}

// librdkafka (2.0.2) aborts the process when a consumer that holds an explicit assignment beside
// its group subscription subscribes again and is closed before the rebalance that follows has
// been served (its group asserts at destroy that the subscription is gone). Under the eager
// protocol the new subscription revokes the whole assignment anyway, so it is given up first;
// the cooperative protocol keeps what the group assigned.
void clear_assignment_before_resubscribing(rd_kafka_t* consumer) {
  rd_kafka_topic_partition_list_t* raw = nullptr;
  if (rd_kafka_subscription(consumer, &raw) != RD_KAFKA_RESP_ERR_NO_ERROR) return;
  const TopicPartitionListPtr subscription(raw);
  // No subscription yet, or none left after an unsubscribe: there is nothing to replace, and an
  // explicit assignment stays in place.
  if (!subscription || subscription->cnt == 0) return;
  const char* protocol = rd_kafka_rebalance_protocol(consumer);
  // The protocol can be null; that case counts as not cooperative, and the assignment is dropped.
  // Assigning a null list clears it.
  if (protocol && std::string_view(protocol) == "COOPERATIVE") return;
  rd_kafka_assign(consumer, nullptr);
}

}  // namespace

ChainedError build_subscribe_error(const std::vector<std::string>& topics, KafkaError error) {
  return ChainedError(
      fmt::format("Can't subscribe to specified topic(s): {}. Error: {}", debug_names(topics), error.long_form()));
}

Result<Unit, ChainedError> subscribe_to_topics(rd_kafka_t* consumer, const std::vector<std::string>& topics) {
  // c_str() ends at the first NUL, so "a\0b" would silently subscribe to "a". All names are
  // checked before the assignment is cleared, so a bad name leaves the consumer as it was.
  for (const std::string& topic : topics) {
    if (topic.find('\0') != std::string::npos) {
      return Err(ChainedError(fmt::format("Topic name {} contains a NUL character", debug_quoted(topic))));
    }
  }
  clear_assignment_before_resubscribing(consumer);
  rd_kafka_resp_err_t err;
  {
    // librdkafka refuses a subscription that names a topic twice; subscribing to it once is the
    // same subscription.
    TopicPartitionListPtr list = new_list(topics.size());
    for (const std::string& topic : topics) {
      // Names are added with no particular partition, so the lookup has to use the same marker to
      // find them. The topics a, b, a give a list of a and b.
      if (!rd_kafka_topic_partition_list_find(list.get(), topic.c_str(), RD_KAFKA_PARTITION_UA)) {
        rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
      }
    }
    err = rd_kafka_subscribe(consumer, list.get());
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(build_subscribe_error(topics, KafkaError::subscription(rd_kafka_err2str(err))));
  }
  QAVREL_LOG(log::Level::Debug, kTarget, "Subscribed to topic(s): {}", debug_names(topics));
  return Unit{};
}

// Builds one list with all partitions from the metadata, writes the same offset into each element
// and assigns the list in one call. A topic with partitions 0, 1 and 2 gives three elements.
Result<Unit, ChainedError> assign_all_partitions_offset(rd_kafka_t* consumer, const std::string& topic,
                                                        const OffsetModel& model,
                                                        std::chrono::milliseconds fetch_metadata_timeout) {
  const rdkafka::Offset offset = offset_model_to_offset(model);
  QAVREL_LOG(log::Level::Debug, kTarget, "Setting offset to: {}", offset.text());
  auto metadata = rdkafka::fetch_metadata(consumer, topic, fetch_metadata_timeout);
  if (!metadata.ok()) return Err(ChainedError::from_kafka_error(metadata.error()));
  // md points into metadata, which has to live until the loop ends.
  const rd_kafka_metadata_t& md = metadata.value().raw();
  // The request names one topic, so one entry is the normal case. Each rd_kafka_assign replaces
  // the assignment before it and does not add to it.
  for (int t = 0; t < md.topic_cnt; ++t) {
    const rd_kafka_metadata_topic_t& meta_topic = md.topics[t];
    TopicPartitionListPtr list = new_list(static_cast<size_t>(meta_topic.partition_cnt));
    for (int p = 0; p < meta_topic.partition_cnt; ++p) {
      const int32_t partition = meta_topic.partitions[p].id;
      QAVREL_LOG(log::Level::Debug, kTarget, "Adding partition: {}", partition);
      rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
    }
    if (const std::optional<int64_t> raw = offset.to_raw()) {
      for (int i = 0; i < list->cnt; ++i) list->elems[i].offset = *raw;
      QAVREL_LOG(log::Level::Debug, kTarget, "Offset set to: {}", offset.text());
    } else {
      // Every element keeps librdkafka's default: the consumer starts from its committed offset
      // or its reset policy.
      QAVREL_LOG(log::Level::Error, kTarget, "Fail to set offset: {}",
                 KafkaError::set_partition_offset(RD_KAFKA_RESP_ERR__INVALID_ARG).long_form());
    }
    // A refusal is logged and the function still returns success, so a caller can't tell from the
    // result that the partitions were assigned.
    if (rd_kafka_resp_err_t err = rd_kafka_assign(consumer, list.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      QAVREL_LOG(log::Level::Error, kTarget, "Fail to assign topic: {}",
                 KafkaError::subscription(rd_kafka_err2str(err)).long_form());
    } else {
      QAVREL_LOG(log::Level::Debug, kTarget, "Assigning topic: {}", debug_quoted(topic));
    }
  }
  return Unit{};
}

// The consumer is not touched until the whole list is built. If partition 0 has a valid offset and
// partition 1 does not, the error returns from the loop and the current assignment stays. Unlike
// assign_all_partitions_offset, a refused offset or assignment is an error here.
Result<Unit, ChainedError> assign_partition_offsets(rd_kafka_t* consumer, const std::string& topic,
                                                    const std::vector<PartitionOffset>& offsets) {
  TopicPartitionListPtr list = new_list(offsets.size());
  for (const PartitionOffset& entry : offsets) {
    const rdkafka::Offset offset = offset_model_to_offset(entry.offset);
    QAVREL_LOG(log::Level::Debug, kTarget, "Adding partition: {} with offset: {} for topic: {}", entry.partition,
               offset.text(), debug_quoted(topic));
    // The element has to be in the list first: set_offset looks it up by topic and partition and
    // fails when it finds none.
    rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), entry.partition);
    const std::optional<int64_t> raw = offset.to_raw();
    if (!raw) return Err(ChainedError::from_kafka_error(KafkaError::set_partition_offset(RD_KAFKA_RESP_ERR__INVALID_ARG)));
    if (rd_kafka_resp_err_t err = rd_kafka_topic_partition_list_set_offset(list.get(), topic.c_str(), entry.partition, *raw);
        err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return Err(ChainedError::from_kafka_error(KafkaError::set_partition_offset(err)));
    }
  }
  if (rd_kafka_resp_err_t err = rd_kafka_assign(consumer, list.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(ChainedError::from_kafka_error(KafkaError::subscription(rd_kafka_err2str(err))));
  }
  return Unit{};
}

}  // namespace qavrel::kafka::consumer
