// The admin client of topic provisioning: a producer-type handle whose admin results arrive on a
// queue of its own, served by the "admin client polling thread", and handed to the coroutine that
// waits for them.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rdkafka/client.h"
#include "rdkafka/client_config.h"
#include "rdkafka/handles.h"
#include "rdkafka/kafka_error.h"
#include "util/result.h"

namespace qavrel::rdkafka {

// One configuration entry of a DescribeConfigs result.
struct ConfigEntry {
  std::string name;
  std::optional<std::string> value;
  bool sensitive = false;
};

// One resource of a DescribeConfigs result: its error code (0 for none) and its entries.
struct ConfigResourceResult {
  std::string name;
  int error = 0;
  std::vector<ConfigEntry> entries;
};

// A topic to create; the same replication factor for every partition, no replica assignment.
struct NewTopicSpec {
  std::string name;
  int32_t num_partitions = 0;
  int32_t replication_factor = 0;
  std::vector<std::pair<std::string, std::string>> config;
};

// The outcome of one topic of a CreateTopics request: its error code (0 for none) and the
// broker's text for it (empty for none).
struct TopicResult {
  std::string name;
  int error = 0;
  std::string message;
};

class TopicAdminClient {
 public:
  // Every entry of `config`, the default context as opaque, "log.queue" true, a producer handle,
  // its log queue and the configuration's log level; then the result queue and the polling
  // thread. A thread that cannot be started throws std::system_error.
  static Result<std::unique_ptr<TopicAdminClient>, KafkaError> create(const ClientConfig& config);

  // Raises the stop flag, wakes and joins the polling thread (at most one 100 ms poll), then
  // destroys the result queue and the handle. It blocks: release the client on the blocking pool.
  ~TopicAdminClient();

  TopicAdminClient(const TopicAdminClient&) = delete;
  TopicAdminClient& operator=(const TopicAdminClient&) = delete;

  // DescribeConfigs for the broker resource `broker_id` (its decimal text as the name), default
  // options. A result event that carries an error, or one that cannot be read, is the admin
  // operation error with its code; errors of single resources are part of the result.
  asio::awaitable<Result<std::vector<ConfigResourceResult>, KafkaError>> describe_broker_config(int32_t broker_id);

  // CreateTopics for `specs`, default options. Each topic is converted first: a name with a NUL
  // character is the NUL error, a topic librdkafka refuses the admin-operation-creation error
  // with its message; the first failure sends nothing. A result event that carries an error is
  // the admin operation error; per-topic errors are part of the result.
  asio::awaitable<Result<std::vector<TopicResult>, KafkaError>> create_topics(const std::vector<NewTopicSpec>& specs);

  struct Pending;

 private:
  TopicAdminClient() = default;
  void run();
  // A new one-shot channel; its sender, registered as pending, is the request's opaque.
  std::pair<std::shared_ptr<Pending>, void*> open_request();
  // Hands an event to the request whose opaque it carries.
  void dispatch(EventPtr event);

  // The handle's opaque; declared first so that it outlives the handle.
  std::unique_ptr<ClientContext> context_;
  HandlePtr handle_;
  QueuePtr result_queue_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  // Senders of requests whose result has not arrived; those left at release are freed then.
  std::mutex pending_mutex_;
  std::unordered_set<void*> pending_;
};

}  // namespace qavrel::rdkafka
