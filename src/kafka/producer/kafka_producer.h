// KafkaProducer: the native state behind a JavaScript KafkaProducer object.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kafka/json_value.h"
#include "kafka/producer/delivery_map.h"
#include "kafka/producer/message_bytes.h"
#include "napi/binding_error.h"
#include "rdkafka/client.h"
#include "rdkafka/client_config.h"
#include "rdkafka/producer.h"

namespace qavrel::kafka::producer {

inline constexpr const char* kProducerTarget = "qavrel::kafka::producer::kafka_producer";

// The producer's library context: records delivery reports into the map and logs statistics.
class KafkaProducerContext final : public rdkafka::ClientContext {
 public:
  explicit KafkaProducerContext(std::shared_ptr<DeliveryMap> map) : delivery_map_(std::move(map)) {}
  void on_delivery(const rd_kafka_message_t& message, void* opaque) override;
  void on_statistics(const rdkafka::Statistics& statistics) override;

 private:
  std::shared_ptr<DeliveryMap> delivery_map_;
};

struct KafkaProducer {
  std::chrono::milliseconds queue_timeout{5000};
  std::shared_ptr<DeliveryMap> delivery_map;
  std::unique_ptr<rdkafka::ThreadedProducer> producer;
  std::shared_ptr<std::atomic<uint64_t>> message_counter;
  std::string message_id_prefix;
  bool auto_flush = true;
  // Sends handing messages over right now. While none is, no message is coming that lingering
  // could add to a batch.
  std::atomic<int> handing_over{0};

  ~KafkaProducer();
};


napi::JsResult<std::unique_ptr<KafkaProducer>> create_kafka_producer(
    const rdkafka::ClientConfig& client_config, std::optional<int64_t> queue_timeout,
    std::optional<bool> auto_flush, std::optional<ConfigurationMap> configuration);

// Hands the messages to librdkafka and, with auto-flush, waits for and collects their outcomes.
// Wraps the native producer in a new JavaScript KafkaProducer object. V8 is told what the
// producer weighs beyond its small object (threads, sockets, buffers), so that dropped producers
// are collected before they run the process out of threads or descriptors.
napi::JsResult<napi_value> wrap_kafka_producer(napi_env env, std::unique_ptr<KafkaProducer> producer);

// Settles one `send` exactly once, from whichever thread gets there first: the thread that
// serves the call's last delivery report, or the body when it fails or its deadline passes.
class SendSettler {
 public:
  virtual ~SendSettler() = default;
  void settle(napi::JsResult<std::vector<DeliveryOutcome>> result) {
    if (!settled_.exchange(true, std::memory_order_acq_rel)) deliver(std::move(result));
  }
  bool settled() const { return settled_.load(std::memory_order_acquire); }

 private:
  virtual void deliver(napi::JsResult<std::vector<DeliveryOutcome>> result) = 0;
  std::atomic<bool> settled_{false};
};

// The body of `send`. `bytes` holds every byte of the messages (copied from JavaScript once);
// the call's record keeps it until the last of their reports. With auto-flush the call is
// settled by its own last delivery report, so that no thread waits to pass the outcomes on.
void send_messages(KafkaProducer& producer, const std::string& topic, std::vector<MessageProducer> messages,
                   ByteArena bytes, const std::shared_ptr<SendSettler>& settler);

// The body of `flush`.
napi::JsResult<std::vector<DeliveryOutcome>> flush_and_collect(KafkaProducer& producer);

}  // namespace qavrel::kafka::producer
