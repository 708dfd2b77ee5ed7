/*
 * Turns librdkafka's rebalance and commit callbacks into KafkaEvent values and publishes them on
 * the context's own event channel. Each callback builds its event, writes a debug log line and
 * hands the event to send_event, which replaces the previous one, so a slow receiver may miss
 * events in between. Both channel ends live in the context, and receivers cloned from it read the
 * same channel.
 */
#include "kafka/consumer/context.h"

#include "log/log.h"
#include "rdkafka/partition_list.h"

namespace qavrel::kafka::consumer {

std::string_view kafka_event_name(KafkaEventName name) {
  switch (name) {
    case KafkaEventName::PreRebalance: return "PreRebalance";
    case KafkaEventName::PostRebalance: return "PostRebalance";
    case KafkaEventName::CommitCallback: return "CommitCallback";
  }
  // Reached only for a value outside the enumerators; with no default case, a compiler can warn
  // when a new enumerator has no name here.
  return "";
}

KafkaConsumerContext::KafkaConsumerContext() : KafkaConsumerContext(EventChannel::create(std::nullopt)) {}

// Exists so that one create call supplies both members: the sender and the receiver must be the
// two ends of the same channel.
KafkaConsumerContext::KafkaConsumerContext(std::pair<EventChannel::Sender, EventChannel::Receiver> ends)
    : event_sender(std::move(ends.first)), event_receiver(std::move(ends.second)) {}

KafkaEventPayload build_rebalance_payload(const rdkafka::Rebalance& rebalance) {
  KafkaEventPayload payload;
  // Every kind other than Assign is published as "revoke".
  payload.action = rebalance.kind == rdkafka::Rebalance::Kind::Assign ? "assign" : "revoke";
  // An event cannot fail: a topic name that is not UTF-8 is shown with replacement characters.
  payload.tpl = tpl_to_topic_partitions_lossy(rebalance.list);
  return payload;
}

namespace {
const char* closed_text(rd_kafka_t* handle) { return rd_kafka_consumer_closed(handle) ? "true" : "false"; }
}  // namespace

void KafkaConsumerContext::pre_rebalance(rd_kafka_t* handle, const rdkafka::Rebalance& rebalance) {
  KafkaEvent event{KafkaEventName::PreRebalance, build_rebalance_payload(rebalance)};
  QAVREL_LOG(log::Level::Debug, kContextTarget, "Pre rebalance {}, consumer closed: {} ", rebalance.debug_text(),
             closed_text(handle));
  send_event(std::move(event));
}

void KafkaConsumerContext::post_rebalance(rd_kafka_t* handle, const rdkafka::Rebalance& rebalance) {
  KafkaEvent event{KafkaEventName::PostRebalance, build_rebalance_payload(rebalance)};
  QAVREL_LOG(log::Level::Debug, kContextTarget, "Post rebalance {}, consumer closed: {} ", rebalance.debug_text(),
             closed_text(handle));
  send_event(std::move(event));
}

void KafkaConsumerContext::commit_callback(rd_kafka_t*, const std::optional<rdkafka::KafkaError>& error,
                                           const rd_kafka_topic_partition_list_t* offsets) {
  KafkaEvent event{KafkaEventName::CommitCallback, {std::nullopt, tpl_to_topic_partitions_lossy(offsets), std::nullopt}};
  QAVREL_LOG(log::Level::Debug, kContextTarget, "Committing offsets: {}. Offset: {}",
             error ? "Err(" + error->long_form() + ")" : std::string("Ok(())"),
             rdkafka::partition_list_debug_text(offsets));
  if (error) {
    // An error that carries no code is given -1, so the code is filled in on every failed commit
    // event.
    event.payload.error = CommitFailure{error->code().value_or(-1), error->short_form()};
    QAVREL_LOG(log::Level::Warn, kContextTarget, "Offset commit failed: {}. Offsets: {}", error->short_form(),
               rdkafka::partition_list_debug_text(offsets));
  }
  send_event(std::move(event));
}

void KafkaConsumerContext::send_event(KafkaEvent event) { (void)event_sender.send(std::move(event)); }

}  // namespace qavrel::kafka::consumer
