// The argument of subscribe: one topic name, or a list of topic configurations.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kafka/consumer/partition_offsets.h"
#include "napi/binding_error.h"

namespace qavrel::kafka::consumer {

// One topic of a subscription.
struct TopicPartitionConfig {
  std::string topic;
  // One starting offset for every partition; wins over `partition_offset`.
  std::optional<OffsetModel> all_offsets;
  std::optional<std::vector<PartitionOffset>> partition_offset;
  // False: never created. True or absent: created when missing.
  std::optional<bool> create_topic;
  std::optional<int32_t> num_partitions;
  std::optional<int32_t> replicas;
};

// A topic name (index 0) or a list of configurations (index 1).
using SubscriptionArgument = std::variant<std::string, std::vector<TopicPartitionConfig>>;

// The one reason of every unreadable argument, status InvalidArg.
inline constexpr const char* kSubscriptionArgumentError = "Value is non of these types `String`, `Array<T>`, ";

// Reads the first argument of subscribe (undefined when none was passed). Any fault, of the value
// itself or of anything inside a list, gives the one InvalidArg error above.
napi::JsResult<SubscriptionArgument> read_subscription_argument(napi_env env, napi_value value);

// [TopicPartitionConfig { topic: "a", all_offsets: None, ... }, ...], or with `pretty` the
// multi-line form: one field per line, four blanks per level, a comma after each.
std::string fmt_topic_partition_config(const std::vector<TopicPartitionConfig>& configs, bool pretty = false);

}  // namespace qavrel::kafka::consumer
