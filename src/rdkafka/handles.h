// One owner for every librdkafka object: unique_ptr aliases whose deleter is the destroy call.
#pragma once

#include <librdkafka/rdkafka.h>

#include <memory>

namespace qavrel::rdkafka {

// The destroy function is part of the type, so the deleter holds no state and handles with
// different destroy calls are different types.
template <auto Destroy>
struct Deleter {
  // T is deduced from the pointer; a Destroy that cannot take it fails to compile.
  template <class T>
  void operator()(T* p) const noexcept {
    // unique_ptr skips its deleter for null; this check covers a direct call.
    if (p) Destroy(p);
  }
};

using ConfPtr = std::unique_ptr<rd_kafka_conf_t, Deleter<rd_kafka_conf_destroy>>;
using HandlePtr = std::unique_ptr<rd_kafka_t, Deleter<rd_kafka_destroy>>;
using QueuePtr = std::unique_ptr<rd_kafka_queue_t, Deleter<rd_kafka_queue_destroy>>;
using EventPtr = std::unique_ptr<rd_kafka_event_t, Deleter<rd_kafka_event_destroy>>;
using TopicPtr = std::unique_ptr<rd_kafka_topic_t, Deleter<rd_kafka_topic_destroy>>;
using HeadersPtr = std::unique_ptr<rd_kafka_headers_t, Deleter<rd_kafka_headers_destroy>>;
using TopicPartitionListPtr =
    std::unique_ptr<rd_kafka_topic_partition_list_t, Deleter<rd_kafka_topic_partition_list_destroy>>;

}  // namespace qavrel::rdkafka
