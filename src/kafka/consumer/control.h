// The consumer's synchronous methods (assignment, subscription, pause, resume, seek, unsubscribe).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kafka/consumer/kafka_consumer.h"
#include "kafka/consumer/partition_offsets.h"
#include "napi/binding_error.h"

namespace qavrel::kafka::consumer {

inline constexpr int64_t kSeekDefaultTimeoutMs = 1500;
inline constexpr int64_t kSeekMaxTimeoutMs = 300000;

napi::JsResult<std::vector<TopicPartition>> consumer_assignment(const rdkafka::StreamingConsumer& consumer);
napi::JsResult<std::vector<TopicPartition>> consumer_subscription(const rdkafka::StreamingConsumer& consumer);
// Pause or resume the partitions assigned at the moment of the call.
napi::JsResult<Unit> pause_consumer(const rdkafka::StreamingConsumer& consumer);
napi::JsResult<Unit> resume_consumer(const rdkafka::StreamingConsumer& consumer);

// Absent or negative: 1500 ms; above five minutes: five minutes.
int64_t seek_timeout_ms(std::optional<int64_t> timeout);
// Waits for librdkafka on the calling thread, for at most the time-out.
napi::JsResult<Unit> seek_partition(const rdkafka::StreamingConsumer& consumer, const std::string& topic,
                                    int32_t partition, const OffsetModel& offset, std::optional<int64_t> timeout);

// Never fails: librdkafka's answer is not looked at.
void unsubscribe_consumer(const rdkafka::StreamingConsumer& consumer);

}  // namespace qavrel::kafka::consumer
