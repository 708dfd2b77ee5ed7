// Positions in partitions: what JavaScript names (OffsetModel, PartitionOffset, TopicPartition),
// their mapping onto librdkafka's offsets and lists, and their debug texts.
#pragma once

#include <librdkafka/rdkafka.h>
#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "napi/binding_error.h"
#include "rdkafka/offset.h"

namespace qavrel::kafka::consumer {

enum class PartitionPosition { Beginning, End, Stored, Invalid };

// "Beginning", "End", "Stored", "Invalid".
std::string_view partition_position_name(PartitionPosition position);
// Exact, letter case included.
std::optional<PartitionPosition> parse_partition_position(std::string_view name);

struct OffsetModel {
  std::optional<int64_t> offset;
  std::optional<PartitionPosition> position;
  friend bool operator==(const OffsetModel&, const OffsetModel&) = default;
};

struct PartitionOffset {
  int32_t partition = 0;
  OffsetModel offset;
  friend bool operator==(const PartitionOffset&, const PartitionOffset&) = default;
};

struct TopicPartition {
  std::string topic;
  std::vector<PartitionOffset> partition_offset;
  friend bool operator==(const TopicPartition&, const TopicPartition&) = default;
};

// The position wins over the offset; neither set means Stored. A negative offset maps to
// Offset(n), which has no raw value: the caller refuses it in its own words.
rdkafka::Offset offset_model_to_offset(const OffsetModel& model);

// The four special values as positions; a tail offset (-2000 and below) as the count before the
// end (the tail meaning is not kept); anything else as the offset itself.
OffsetModel offset_model_from_raw(int64_t raw);

// One record per list element, in list order, never merged by topic. Fails (status
// GenericFailure) when a topic name is not valid UTF-8. The list is only read.
napi::JsResult<std::vector<TopicPartition>> tpl_to_topic_partitions(const rd_kafka_topic_partition_list_t* list);
// The same, with bytes that are not UTF-8 in a topic name replaced: for events, which cannot fail.
std::vector<TopicPartition> tpl_to_topic_partitions_lossy(const rd_kafka_topic_partition_list_t* list);

// JavaScript thread only. [{ topic, partitionOffset: [{ partition, offset: { offset?, position? } }] }]
napi::JsResult<napi_value> topic_partitions_to_js(napi_env env, std::vector<TopicPartition> records);
// { offset?, position? } as written toward JavaScript.
napi::JsResult<napi_value> offset_model_to_js(napi_env env, const OffsetModel& model);
// Reads { offset?, position? }; JavaScript thread only.
napi::JsResult<OffsetModel> read_offset_model(napi_env env, napi_value value);

// Debug texts: "None" or "Some(Beginning)"; "OffsetModel { offset: Some(5), position: None }";
// "PartitionOffset { partition: 3, offset: OffsetModel { ... } }"; "[...]" of those.
std::string fmt_partition_position(const std::optional<PartitionPosition>& position);
std::string fmt_offset_model(const OffsetModel& model);
std::string fmt_partition_offset(const PartitionOffset& entry);
std::string fmt_partition_offsets(const std::vector<PartitionOffset>& entries);
std::string fmt_topic_partition(const TopicPartition& record);
std::string fmt_topic_partitions(const std::vector<TopicPartition>& records);

// Multi-line debug texts ({:#?}): the first line carries no indentation of its own, every
// further line is indented by `indent` blanks plus four per level of nesting, so the text can be
// placed after "field: " of an enclosing record at that indentation.
std::string fmt_offset_model_pretty(const OffsetModel& model, int indent = 0);
std::string fmt_partition_offset_pretty(const PartitionOffset& entry, int indent = 0);
std::string fmt_partition_offsets_pretty(const std::vector<PartitionOffset>& entries, int indent = 0);

}  // namespace qavrel::kafka::consumer
