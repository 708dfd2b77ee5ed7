/*
 * Answers the consumer's synchronous calls by querying or changing the librdkafka handle directly
 * and turning its error codes into binding errors with a context text. Assignment, pause and
 * resume all begin with a fresh query of the current assignment, so nothing is cached here between
 * calls. Once the consumer has left its group, both queries give an empty result instead of an
 * error. Seek checks its arguments step by step and may block; unsubscribe only logs and passes
 * the call on.
 */
#include "kafka/consumer/control.h"

#include <fmt/format.h>

#include <algorithm>

#include "kafka/errors.h"
#include "log/log.h"
#include "rdkafka/handles.h"
#include "util/debug_text.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;

namespace {

using TopicPtr = std::unique_ptr<rd_kafka_topic_t, rdkafka::Deleter<rd_kafka_topic_destroy>>;

// Also the context that pause and resume report when reading the assignment fails, before their
// own call is made.
constexpr const char* kAssignmentContext = "Failed to get partition assignment";
constexpr const char* kSeekContext = "Failed to seek to offset";

// A consumer that has left its group (disconnect) holds no assignment and no subscription, while
// librdkafka answers queries of its closed group with "Broker handle destroyed".
bool left_group(rd_kafka_t* handle, rd_kafka_resp_err_t err) {
  // Both tests are needed: the same code from a consumer that is not closed stays an error for the
  // caller.
  return err == RD_KAFKA_RESP_ERR__DESTROY && rd_kafka_consumer_closed(handle) == 1;
}

JsResult<rdkafka::TopicPartitionListPtr> assigned_list(rd_kafka_t* handle) {
  rd_kafka_topic_partition_list_t* raw = nullptr;
  const rd_kafka_resp_err_t err = rd_kafka_assignment(handle, &raw);
  // Takes ownership before the first return, so a list that librdkafka handed out is freed on
  // every path.
  rdkafka::TopicPartitionListPtr list(raw);
  // An empty list rather than null, because the callers pass it on by pointer. This has to come
  // before the general error check, which would otherwise report the closed group as a failure.
  if (left_group(handle, err)) return rdkafka::TopicPartitionListPtr(rd_kafka_topic_partition_list_new(0));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(kafka_error_with_context(kAssignmentContext, rdkafka::KafkaError::metadata_fetch(err)));
  }
  return list;
}

using PartitionsCall = rd_kafka_resp_err_t (*)(rd_kafka_t*, rd_kafka_topic_partition_list_t*);

JsResult<Unit> change_assigned(const rdkafka::StreamingConsumer& consumer, PartitionsCall call,
                               const char* context) {
  rdkafka::TopicPartitionListPtr list = QAVREL_TRY(assigned_list(consumer.handle()));
  // The per-partition error fields (a partition librdkafka does not know) are not looked at.
  const rd_kafka_resp_err_t err = call(consumer.handle(), list.get());
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(kafka_error_with_context(context, rdkafka::KafkaError::pause_resume(rdkafka::code_description(err))));
  }
  return Unit{};
}

}  // namespace

JsResult<std::vector<TopicPartition>> consumer_assignment(const rdkafka::StreamingConsumer& consumer) {
  rdkafka::TopicPartitionListPtr list = QAVREL_TRY(assigned_list(consumer.handle()));
  return tpl_to_topic_partitions(list.get());
}

JsResult<std::vector<TopicPartition>> consumer_subscription(const rdkafka::StreamingConsumer& consumer) {
  rd_kafka_topic_partition_list_t* raw = nullptr;
  const rd_kafka_resp_err_t err = rd_kafka_subscription(consumer.handle(), &raw);
  rdkafka::TopicPartitionListPtr list(raw);
  if (left_group(consumer.handle(), err)) return std::vector<TopicPartition>{};
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(kafka_error_with_context("Failed to get subscription", rdkafka::KafkaError::metadata_fetch(err)));
  }
  return tpl_to_topic_partitions(list.get());
}

JsResult<Unit> pause_consumer(const rdkafka::StreamingConsumer& consumer) {
  return change_assigned(consumer, rd_kafka_pause_partitions, "Failed to pause consumer");
}

JsResult<Unit> resume_consumer(const rdkafka::StreamingConsumer& consumer) {
  return change_assigned(consumer, rd_kafka_resume_partitions, "Failed to resume consumer");
}

// Absent or -5 gives 1500, 2000 stays 2000 and 600000 becomes 300000. 0 is kept: rd_kafka_seek
// then starts the seek and returns without reporting its outcome. The cap also keeps the cast to
// int in seek_partition within range.
int64_t seek_timeout_ms(std::optional<int64_t> timeout) {
  if (!timeout || *timeout < 0) return kSeekDefaultTimeoutMs;
  return std::min(*timeout, kSeekMaxTimeoutMs);
}

JsResult<Unit> seek_partition(const rdkafka::StreamingConsumer& consumer, const std::string& topic,
                              int32_t partition, const OffsetModel& model, std::optional<int64_t> timeout) {
  const rdkafka::Offset offset = offset_model_to_offset(model);
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Seeking to topic: {}, partition: {}, offset: {}", topic, partition,
             offset.text());
  const int64_t timeout_ms = seek_timeout_ms(timeout);
  // c_str() ends at the first NUL, so without this check a name made of "a", NUL and "b" would
  // seek in topic "a".
  if (topic.find('\0') != std::string::npos) {
    return Err(kafka_error_with_context(kSeekContext, rdkafka::KafkaError::nul()));
  }
  // The owner drops this call's topic reference on every return below, after the seek has finished
  // with it.
  TopicPtr topic_handle(rd_kafka_topic_new(consumer.handle(), topic.c_str(), nullptr));
  if (!topic_handle) {
    // librdkafka refuses a name it cannot hold (longer than 512 bytes).
    const int code = rd_kafka_last_error();
    // At most 64 bytes of the name are quoted: a 600-byte name appears as its first 64 bytes and
    // "...".
    return Err(BindingError(Status::GenericFailure(),
                            fmt::format("{}: librdkafka refused a topic handle for {}: {}", kSeekContext,
                                        debug_quoted(topic.size() > 64 ? topic.substr(0, 64) + "..." : topic),
                                        rdkafka::code_text(code))));
  }
  const std::optional<int64_t> raw = offset.to_raw();
  // An offset with no raw form fails here, so rd_kafka_seek is never given a made-up number.
  if (!raw) {
    return Err(kafka_error_with_context(kSeekContext, rdkafka::KafkaError::seek("Local: Unrepresentable offset")));
  }
  const rd_kafka_resp_err_t err =
      rd_kafka_seek(topic_handle.get(), partition, *raw, static_cast<int>(timeout_ms));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return Err(kafka_error_with_context(kSeekContext, rdkafka::KafkaError::seek(rdkafka::code_description(err))));
  }
  return Unit{};
}

void unsubscribe_consumer(const rdkafka::StreamingConsumer& consumer) {
  QAVREL_LOG(log::Level::Info, kConsumerTarget, "Unsubscribing from topics");
  (void)rd_kafka_unsubscribe(consumer.handle());
}

}  // namespace qavrel::kafka::consumer
