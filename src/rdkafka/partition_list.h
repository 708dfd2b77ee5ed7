// librdkafka partition lists: debug texts and the form of their elements' results.
#pragma once

#include <librdkafka/rdkafka.h>

#include <string>

namespace qavrel::rdkafka {

// [TopicPartitionListElem { topic: "a", partition: 0, offset: Offset(42), metadata: "",
// error: Ok(()) }, ...]; a null list prints "[]". An element's error is written
// Err(KafkaError (...)) with the code's text.
std::string partition_list_debug_text(const rd_kafka_topic_partition_list_t* list);

}  // namespace qavrel::rdkafka
