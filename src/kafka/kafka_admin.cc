/*
 * Creates topics with settings taken from the caller, from a broker's configuration or from
 * built-in defaults, in that order. create_topics first awaits fetch_broker_properties, then asks
 * for the cluster metadata again to learn the broker count, and last sends one CreateTopics
 * request for all names. The metadata calls block, so they run on the blocking pool, while the
 * requests of the admin client are awaited directly. Failed metadata or a refused topic ends the
 * run with a ChainedError; an unreadable broker configuration only leads to the defaults.
 */
#include "kafka/kafka_admin.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "log/log.h"
#include "rdkafka/metadata.h"
#include "runtime/on_blocking_pool.h"
#include "util/debug_text.h"

namespace qavrel::kafka {

namespace {

constexpr const char* kTarget = "qavrel::kafka::kafka_admin";

using rdkafka::KafkaError;

// A temporary consumer made from the client's own settings, asked once for the metadata of every
// topic and dropped. It blocks for up to the time-out, and creating and destroying the consumer
// may block too: it runs on the blocking pool.
Result<rdkafka::Metadata, KafkaError> cluster_metadata(const rdkafka::ClientConfig& config,
                                                       std::chrono::milliseconds timeout) {
  auto consumer = QAVREL_TRY(rdkafka::ConsumerClient::create(config));
  return consumer->fetch_cluster_metadata(timeout);
}

}  // namespace

// Signals bad text by an empty result instead of an error, which lets setting_from_properties put
// its fallback in place with value_or.
std::optional<int32_t> parse_i32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The test for emptiness is needed because all_of is true for an empty range: without it "" and
  // a lone "-" would read as 0.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing on long input. The bound
    // is 2147483648, one above INT32_MAX, so that "-2147483648" gets through; the same digits
    // without the minus sign are refused by the range check below.
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    append_debug_quoted(out, names[i]);
  }
  out += "]";
  return out;
}

std::string debug_properties(const BrokerProperties& properties) { return debug_map_text(properties); }

// The returned KafkaAdmin keeps a reference to `client_config`, not a copy, so the caller's object
// must outlive it.
Result<KafkaAdmin, KafkaError> create_kafka_admin(const rdkafka::ClientConfig& client_config,
                                                  std::chrono::milliseconds fetch_metadata_timeout) {
  auto client = QAVREL_TRY(rdkafka::TopicAdminClient::create(client_config));
  return KafkaAdmin{std::move(client), client_config, fetch_metadata_timeout};
}

BrokerProperties properties_from_config_resources(const std::vector<rdkafka::ConfigResourceResult>& resources) {
  BrokerProperties properties;
  for (const auto& resource : resources) {
    // An error on one resource drops only that resource; the entries of the others still count.
    if (resource.error != 0) {
      QAVREL_LOG(log::Level::Debug, kTarget, "Error on fetching config entry {}", rdkafka::code_name(resource.error));
      continue;
    }
    for (const auto& entry : resource.entries) {
      if (!entry.value || entry.sensitive) continue;
      properties.insert_or_assign(entry.name, *entry.value);
    }
  }
  return properties;
}

asio::awaitable<Result<BrokerProperties, ChainedError>> fetch_broker_properties(KafkaAdmin& admin) {
  // `config` is captured as a copy, so the work on the pool thread doesn't read through the
  // reference held in `admin`.
  auto metadata_step = [config = admin.client_config, timeout = admin.fetch_metadata_timeout] {
    return cluster_metadata(config, timeout);
  };
  auto metadata = co_await runtime::on_blocking_pool(std::move(metadata_step));
  // This is the one failure that reaches the caller. Failed configuration requests further down
  // end in an empty map.
  if (!metadata.ok()) co_return Err(ChainedError::from_kafka_error(metadata.error()));
  const std::vector<rdkafka::BrokerInfo> brokers = metadata.value().brokers();
  for (const auto& broker : brokers) {
    QAVREL_LOG(log::Level::Debug, kTarget, "Metadata broker id:{}  Host: {}:{}", broker.id, broker.host, broker.port);
  }

  // A reply that came over a bootstrap connection names no broker (-1): librdkafka keeps the
  // bootstrap servers apart from the brokers it learns, by id, from the metadata. Asking broker
  // -1 could only fail, so the first listed broker is asked instead.
  int32_t orig_broker_id = metadata.value().orig_broker_id();
  // With no broker listed the id stays negative, and the attempt with FALLBACK_BROKER_ID still
  // follows.
  if (orig_broker_id < 0 && !brokers.empty()) orig_broker_id = brokers.front().id;
  QAVREL_LOG(log::Level::Debug, kTarget, "Trying to fetch broker config with orig_broker_id: {}", orig_broker_id);
  auto result = co_await admin.admin_client->describe_broker_config(orig_broker_id);
  // Each later attempt runs only if the one before failed. With metadata from broker 2 and a list
  // that begins with broker 3, the order is 2, 3, 1.
  if (!result.ok() && !brokers.empty()) {
    QAVREL_LOG(log::Level::Warn, kTarget, "Failed to get config with orig_broker_id, trying with first broker id: {}",
               brokers.front().id);
    result = co_await admin.admin_client->describe_broker_config(brokers.front().id);
  }
  if (!result.ok()) {
    QAVREL_LOG(log::Level::Warn, kTarget, "Failed to get config with first broker, trying with broker id 1");
    result = co_await admin.admin_client->describe_broker_config(FALLBACK_BROKER_ID);
  }

  // Stays empty when no attempt succeeded; setting_from_properties then finds no key and
  // create_topics uses its default of 3 for whatever the caller left open.
  BrokerProperties properties;
  if (result.ok()) {
    QAVREL_LOG(log::Level::Debug, kTarget, "Successfully fetched broker config");
    properties = properties_from_config_resources(result.value());
  } else {
    QAVREL_LOG(log::Level::Error, kTarget, "Failed to fetch broker config after all attempts: {}",
               result.error().short_form());
    QAVREL_LOG(log::Level::Warn, kTarget, "Falling back to empty config - will use defaults");
  }
  co_return properties;
}

// An existing topic counts as success, so provisioning can be repeated with the same names.
std::optional<ChainedError> topic_creation_failure(const rdkafka::TopicResult& result) {
  if (result.error == RD_KAFKA_RESP_ERR_NO_ERROR || result.error == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
    return std::nullopt;
  }
  std::vector<std::string> causes;
  // The broker's message becomes a cause only when it differs from the standard description of the
  // code, so that the chained text doesn't say the same thing twice.
  if (!result.message.empty() && result.message != rdkafka::code_description(result.error)) {
    causes.push_back(result.message);
  }
  return ChainedError(fmt::format("Broker refused to create topic {}: {}", debug_quoted(result.name),
                                  KafkaError::admin_op(result.error).long_form()),
                      std::move(causes));
}

// `admin` and `names` are references that are used again after suspension points, so both must
// stay alive until the awaitable has finished.
asio::awaitable<Result<Unit, ChainedError>> create_topics(KafkaAdmin& admin, const std::vector<std::string>& names,
                                                          std::optional<int32_t> num_partitions,
                                                          std::optional<int32_t> replicas) {
  QAVREL_LOG(log::Level::Debug, kTarget, "Starting topic creation for topics: {}", debug_names(names));
  auto fetched = co_await fetch_broker_properties(admin);
  if (!fetched.ok()) co_return Err(std::move(fetched).error());
  const BrokerProperties properties = std::move(fetched).value();
  QAVREL_LOG(log::Level::Trace, kTarget, "Broker properties: {}", debug_properties(properties));

  // fetch_broker_properties hands back only the properties, so the broker count needs a metadata
  // request of its own.
  auto metadata_step = [config = admin.client_config, timeout = admin.fetch_metadata_timeout] {
    return cluster_metadata(config, timeout);
  };
  auto metadata = co_await runtime::on_blocking_pool(std::move(metadata_step));
  if (!metadata.ok()) co_return Err(ChainedError::from_kafka_error(metadata.error()));
  const int32_t broker_count = metadata.value().broker_count();

  // For example, "num.partitions" set to "6" gives 6 when the caller passed nothing, and a
  // caller's 12 wins over it.
  const int32_t partitions =
      setting_from_properties(properties, PARTITION_COUNT_KEYS, num_partitions, DEFAULT_NUM_PARTITIONS);
  const int32_t configured_replication =
      setting_from_properties(properties, REPLICATION_FACTOR_KEYS, replicas, DEFAULT_REPLICATION_FACTOR);
  // The cap also applies to a value the caller gave: 3 replicas on a single broker become 1, since
  // a broker holds at most one replica of a partition.
  const int32_t replication = std::min(configured_replication, broker_count);
  QAVREL_LOG(log::Level::Debug, kTarget, "Configured replication: {}, Available brokers: {}, Final replication: {}",
             configured_replication, broker_count, replication);
  QAVREL_LOG(log::Level::Debug, kTarget, "Using num_partitions: {} (from broker config or default)", partitions);

  std::vector<rdkafka::NewTopicSpec> specs;
  for (const std::string& name : names) {
    QAVREL_LOG(log::Level::Debug, kTarget, "Creating topic '{}' with {} partitions, replication {}", name, partitions,
               replication);
    specs.push_back(rdkafka::NewTopicSpec{name, partitions, replication, {}});
  }
  auto created = co_await admin.admin_client->create_topics(specs);
  // Covers a failure of the request as a whole; refusals of single topics arrive inside a
  // successful result and are checked next.
  if (!created.ok()) co_return Err(ChainedError::from_kafka_error(created.error()));
  // The first refused topic decides the error and later results aren't looked at. Topics that the
  // same request did create are not removed.
  for (const rdkafka::TopicResult& result : created.value()) {
    if (auto failure = topic_creation_failure(result)) co_return Err(std::move(*failure));
  }
  QAVREL_LOG(log::Level::Debug, kTarget, "Topic(s) {} was created successfully", debug_names(names));
  co_return Unit{};
}

}  // namespace qavrel::kafka
