/*
 * Creates topics through an admin client that lives for one call. names is a coroutine parameter
 * held by value because it is used after the suspension, while client_config is a reference read
 * before it. The caller must keep client_config alive until the coroutine has started, which
 * happens when it is awaited.
 */
#include "kafka/consumer/consumer_helper_topics.h"

#include "kafka/kafka_admin.h"
#include "log/log.h"

namespace qavrel::kafka::consumer {

namespace {
constexpr const char* kTarget = "qavrel::kafka::consumer::consumer_helper";
}  // namespace

asio::awaitable<Result<Unit, ChainedError>> create_topics_if_missing(std::vector<std::string> names,
                                                                     const rdkafka::ClientConfig& client_config,
                                                                     std::chrono::milliseconds fetch_metadata_timeout,
                                                                     std::optional<int32_t> num_partitions,
                                                                     std::optional<int32_t> replicas) {
  auto admin = create_kafka_admin(client_config, fetch_metadata_timeout);
  if (!admin.ok()) co_return Err(ChainedError::from_kafka_error(admin.error()));
  auto created = co_await create_topics(admin.value(), names, num_partitions, replicas);
  // The result is kept here and not returned from the branches, so that success and failure both
  // pass the reset of the admin client below.
  Result<Unit, ChainedError> outcome = Unit{};
  if (created.ok()) {
    QAVREL_LOG(log::Level::Debug, kTarget, "Topic(s) created: {}", debug_names(names));
  } else {
    const std::string chained = created.error().chained_text();
    QAVREL_LOG(log::Level::Warn, kTarget, "Fail to create topic {}", chained);
    outcome = Err(ChainedError("Fail to create topic: " + chained));
  }
  // The admin client goes here, on both paths: its polling thread is joined before returning.
  admin.value().admin_client.reset();
  co_return outcome;
}

}  // namespace qavrel::kafka::consumer
