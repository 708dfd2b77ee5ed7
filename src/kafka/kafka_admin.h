// Topic provisioning: an admin client, one broker's configuration, and CreateTopics.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/errors.h"
#include "rdkafka/admin.h"
#include "rdkafka/client_config.h"
#include "rdkafka/kafka_error.h"
#include "util/result.h"

namespace qavrel::kafka {

inline constexpr int32_t DEFAULT_NUM_PARTITIONS = 3;
inline constexpr int32_t DEFAULT_REPLICATION_FACTOR = 3;
inline constexpr int32_t FALLBACK_BROKER_ID = 1;
inline constexpr const char* PARTITION_COUNT_KEYS[] = {"num.partitions", "kafka.num.partitions",
                                                       "default.partitions"};
inline constexpr const char* REPLICATION_FACTOR_KEYS[] = {"default.replication.factor",
                                                          "kafka.default.replication.factor",
                                                          "replication.factor"};

// A broker's configuration: name to value, only entries with a value that are not sensitive.
using BrokerProperties = std::map<std::string, std::string>;

// The working set of one provisioning run.
struct KafkaAdmin {
  std::unique_ptr<rdkafka::TopicAdminClient> admin_client;
  const rdkafka::ClientConfig& client_config;
  std::chrono::milliseconds fetch_metadata_timeout;
};

// Blocks (librdkafka starts the client's threads): call it on the blocking pool, and release the
// admin client there too.
Result<KafkaAdmin, rdkafka::KafkaError> create_kafka_admin(const rdkafka::ClientConfig& client_config,
                                                           std::chrono::milliseconds fetch_metadata_timeout);

// One broker's configuration through DescribeConfigs: the broker the metadata came from (or the
// first listed broker when librdkafka names none), then the first listed broker, then broker 1.
// When every attempt fails the result is empty. Only the temporary consumer or its metadata
// request failing fails the step. Every step that can block runs on the blocking pool.
asio::awaitable<Result<BrokerProperties, ChainedError>> fetch_broker_properties(KafkaAdmin& admin);

// Creates `names` with the given partition count and replication factor, or the broker's
// defaults, the replication factor never above the number of brokers. CreateTopics is always
// sent; a topic that exists already is no failure, any other per-topic error fails the step with
// the topic's name and the broker's error.
asio::awaitable<Result<Unit, ChainedError>> create_topics(KafkaAdmin& admin, const std::vector<std::string>& names,
                                                          std::optional<int32_t> num_partitions,
                                                          std::optional<int32_t> replicas);

// The failure of one topic in a CreateTopics result, or nothing for a topic that was created or
// exists already: `Broker refused to create topic "name": ` and the admin operation error's
// long form, with the broker's own text, when it has one, as the cause.
std::optional<ChainedError> topic_creation_failure(const rdkafka::TopicResult& result);

// Entries of the resources that carry no error; a later entry of a name replaces an earlier one.
BrokerProperties properties_from_config_resources(const std::vector<rdkafka::ConfigResourceResult>& resources);

// ---- The rules of create_topics, on their own ----------------------------------------------

// A signed 32-bit decimal: an optional "+" or "-", then digits only, within range.
std::optional<int32_t> parse_i32(std::string_view text);

// `given` when present; otherwise the value of the first of `keys` that `properties` holds, when
// it reads, else `fallback`. A later key is never looked at after the first present one.
template <size_t N>
int32_t setting_from_properties(const BrokerProperties& properties, const char* const (&keys)[N],
                                std::optional<int32_t> given, int32_t fallback) {
  if (given) return *given;
  for (const char* key : keys) {
    auto it = properties.find(key);
    if (it == properties.end()) continue;
    return parse_i32(it->second).value_or(fallback);
  }
  return fallback;
}

// `["a", "b"]`: the names quoted and escaped, in brackets.
std::string debug_names(const std::vector<std::string>& names);

// `{"name": "value", ...}`.
std::string debug_properties(const BrokerProperties& properties);

}  // namespace qavrel::kafka
