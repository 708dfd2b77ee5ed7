// The consumer's librdkafka context: rebalances and offset commits become events on the
// consumer's latest-value event channel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/consumer/partition_offsets.h"
#include "rdkafka/consumer.h"
#include "runtime/latest_value_channel.h"

namespace qavrel::kafka::consumer {

inline constexpr const char* kContextTarget = "qavrel::kafka::consumer::context";

enum class KafkaEventName { PreRebalance, PostRebalance, CommitCallback };

// "PreRebalance", "PostRebalance", "CommitCallback".
std::string_view kafka_event_name(KafkaEventName name);

// Why an offset commit failed: librdkafka's error code and the library error text
// ("Consumer commit error: ...").
struct CommitFailure {
  int code;
  std::string message;
};

struct KafkaEventPayload {
  // "assign" or "revoke"; absent on a commit event.
  std::optional<std::string> action;
  std::vector<TopicPartition> tpl;
  // Only on a commit event whose commit failed.
  std::optional<CommitFailure> error;
};

struct KafkaEvent {
  KafkaEventName name;
  KafkaEventPayload payload;
};

using EventChannel = runtime::LatestValueChannel<std::optional<KafkaEvent>>;

class KafkaConsumerContext final : public rdkafka::ConsumerContext {
 public:
  KafkaConsumerContext();

  void pre_rebalance(rd_kafka_t* handle, const rdkafka::Rebalance& rebalance) override;
  void post_rebalance(rd_kafka_t* handle, const rdkafka::Rebalance& rebalance) override;
  void commit_callback(rd_kafka_t* handle, const std::optional<rdkafka::KafkaError>& error,
                       const rd_kafka_topic_partition_list_t* offsets) override;

  // Publishes `event` in place of the previous one.
  void send_event(KafkaEvent event);

  // A new receiver of the event channel: a clone of the context's own, so it starts at the
  // initial version and sees the latest event at once if any was ever sent.
  EventChannel::Receiver event_receiver_clone() const { return event_receiver; }

  EventChannel::Sender event_sender;
  // Kept for the context's life and never read: a send always finds a receiver.
  EventChannel::Receiver event_receiver;

 private:
  KafkaConsumerContext(std::pair<EventChannel::Sender, EventChannel::Receiver> ends);
};

KafkaEventPayload build_rebalance_payload(const rdkafka::Rebalance& rebalance);

}  // namespace qavrel::kafka::consumer
