// The steps of subscribe after provisioning: the group subscription and the initial offsets.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <string>
#include <vector>

#include "kafka/consumer/partition_offsets.h"
#include "kafka/errors.h"
#include "rdkafka/kafka_error.h"
#include "util/result.h"

namespace qavrel::kafka::consumer {

// Subscribes `consumer` to every name (partition -1), in order; a name given twice is handed to
// librdkafka once. A name with a NUL character fails before librdkafka is called.
Result<Unit, ChainedError> subscribe_to_topics(rd_kafka_t* consumer, const std::vector<std::string>& topics);

// "Can't subscribe to specified topic(s): [...]. Error: " and the error's long form.
ChainedError build_subscribe_error(const std::vector<std::string>& topics, rdkafka::KafkaError error);

// Assigns every partition that the topic's metadata lists, at `model`. Only a failed metadata
// request fails it: an offset that cannot be written or an assignment librdkafka refuses is
// logged and the step goes on.
Result<Unit, ChainedError> assign_all_partitions_offset(rd_kafka_t* consumer, const std::string& topic,
                                                        const OffsetModel& model,
                                                        std::chrono::milliseconds fetch_metadata_timeout);

// Assigns exactly the listed partitions of `topic` at their offsets; the first offset that
// cannot be set fails the step with nothing assigned.
Result<Unit, ChainedError> assign_partition_offsets(rd_kafka_t* consumer, const std::string& topic,
                                                    const std::vector<PartitionOffset>& offsets);

}  // namespace qavrel::kafka::consumer
