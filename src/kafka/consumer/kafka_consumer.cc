/*
 * Builds and releases the native state behind a JavaScript consumer, finds that state again from
 * `this`, and commits one partition offset per call. A commit enters through run_commit, a
 * coroutine that hands commit_offset to a blocking task and awaits the outcome. Both work on a
 * shared handle of the client instead of the state, so a commit can finish after the state is
 * released.
 */
#include "kafka/consumer/kafka_consumer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kafka/classes.h"
#include "kafka/consumer/commit.h"
#include "kafka/consumer/receive.h"
#include "kafka/errors.h"
#include "log/log.h"
#include "napi/convert.h"
#include "napi/registry.h"
#include "rdkafka/partition_list.h"
#include "runtime/asio_runtime.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;
using runtime::Clock;

// Delegates so that each create() pair gets a name: its two ends go to two members, and one
// create() per member would join a sender and a receiver of different channels.
KafkaConsumer::KafkaConsumer(rdkafka::ClientConfig client_config, ConsumerConfiguration config,
                             std::chrono::milliseconds fetch_metadata_timeout,
                             std::shared_ptr<rdkafka::StreamingConsumer> consumer)
    : KafkaConsumer(std::move(client_config), std::move(config), fetch_metadata_timeout, std::move(consumer),
                    DisconnectSignal::create(), DisconnectSignal::create()) {}

KafkaConsumer::KafkaConsumer(rdkafka::ClientConfig client_config, ConsumerConfiguration config,
                             std::chrono::milliseconds fetch_metadata_timeout,
                             std::shared_ptr<rdkafka::StreamingConsumer> consumer,
                             std::pair<DisconnectSignal::Sender, DisconnectSignal::Receiver> disconnect,
                             std::pair<DisconnectSignal::Sender, DisconnectSignal::Receiver> events_end)
    : client_config(std::move(client_config)),
      config(std::move(config)),
      fetch_metadata_timeout(fetch_metadata_timeout),
      consumer(std::move(consumer)),
      disconnect_sender(std::make_shared<DisconnectSignal::Sender>(std::move(disconnect.first))),
      disconnect_receiver(std::move(disconnect.second)),
      events_end_sender(std::make_shared<DisconnectSignal::Sender>(std::move(events_end.first))),
      events_end_receiver(std::move(events_end.second)),
      receives(make_receive_queue()) {}

KafkaConsumer::~KafkaConsumer() {
  // The order is set by hand: members left to themselves go in reverse order of declaration, which
  // would release the receive queue and both signals before the consumer, and the consumer before
  // the settings.
  client_config = {};
  config = {};
  consumer.reset();
  // The disconnect signal's ends go with the members, the receiver first.
}

JsResult<KafkaConsumer*> unwrap_kafka_consumer(napi_env env, napi_value this_arg) {
  void* native = QAVREL_TRY(napi::unwrap_instance(
      env, this_arg, kKafkaConsumerType, "Failed to unwrap exclusive reference of `KafkaConsumer` type from napi value"));
  // A void* carries no type, so the cast holds only while objects wrapped under kKafkaConsumerType
  // point to a KafkaConsumer. The caller borrows the pointer and must not delete it.
  return static_cast<KafkaConsumer*>(native);
}

// ---- Commit --------------------------------------------------------------------------------------

std::string_view fmt_commit_mode(CommitMode mode) { return mode == CommitMode::Sync ? "Sync" : "Async"; }

JsResult<Unit> commit_offset(std::shared_ptr<rdkafka::StreamingConsumer> consumer, const std::string& topic,
                             int32_t partition, int64_t offset, CommitMode mode) {
  // c_str() below ends at the first NUL, so a topic of `a`, NUL, `b` would commit for topic `a`.
  if (topic.find('\0') != std::string::npos) {
    return Err(BindingError(Status::GenericFailure(),
                            "Failed to add partition offset: the topic name holds a NUL character"));
  }
  if (offset < 0) {
    return Err(kafka_error_with_context("Failed to add partition offset",
                                        rdkafka::KafkaError::set_partition_offset(RD_KAFKA_RESP_ERR__INVALID_ARG)));
  }
  // A consumer that has left its group (disconnect) commits nothing: librdkafka refuses a Sync
  // commit then, and would drop an Async one without a word.
  if (rd_kafka_consumer_closed(consumer->handle()) == 1) {
    return Err(kafka_error_with_context("Failed to commit offset",
                                        rdkafka::KafkaError::consumer_commit(RD_KAFKA_RESP_ERR__DESTROY)));
  }
  rdkafka::TopicPartitionListPtr list(rd_kafka_topic_partition_list_new(5));
  // The offset goes in as given. Kafka reads a committed offset as the next one to consume, so a
  // caller done with message 41 passes 42.
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition)->offset = offset;
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Committing offset for topic: {}, partition: {}, offset: {} mode {}",
             topic, partition, offset, fmt_commit_mode(mode));
  // The mode's number serves as librdkafka's async flag, so Sync must be 0 and Async non-zero. For
  // Async, no error here means that the request was queued, not that the broker took it.
  const rd_kafka_resp_err_t err = rd_kafka_commit(consumer->handle(), list.get(), static_cast<int>(mode));
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Committing done. Tpl: {}",
             rdkafka::partition_list_debug_text(list.get()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(kafka_error_with_context("Failed to commit offset", rdkafka::KafkaError::consumer_commit(err)));
  }
  return Unit{};
}

asio::awaitable<JsResult<Unit>> run_commit(std::shared_ptr<rdkafka::StreamingConsumer> consumer, std::string topic,
                                           int32_t partition, int64_t offset, CommitMode mode) {
  auto job = runtime::spawn_blocking_joinable<JsResult<Unit>>(
      [consumer = std::move(consumer), topic = std::move(topic), partition, offset, mode]() {
        return commit_offset(consumer, topic, partition, offset, mode);
      });
  auto joined = co_await runtime::join(std::move(job));
  // Two results are nested: this one tells whether the task itself ran to its end, the one inside
  // is what commit_offset returned and may still be an error.
  if (!joined.ok()) {
    co_return Err(BindingError(Status::GenericFailure(), "Failed to join commit task: " + joined.error().text()));
  }
  co_return std::move(joined).value();
}

}  // namespace qavrel::kafka::consumer
