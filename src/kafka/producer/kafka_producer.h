// KafkaProducer: the native state behind a JavaScript KafkaProducer object.
//
// A send goes through three hands. The JavaScript thread reads and copies its messages and
// queues them on the producer's hand-over queue. One task at a time (on a runtime worker) drains
// that queue and hands every message to librdkafka, send after send, in call order: librdkafka
// takes one topic's messages fastest from one thread, while threads handing over at once contend
// on its topic and partition locks. The producer's polling thread serves the delivery reports; the
// last report of a send settles it, and the same thread keeps each waiting send's deadline. While
// sends wait and nothing is being handed over, a flusher on the blocking pool keeps a librdkafka
// flush open, so that the last messages of a send go out now instead of after "linger.ms".
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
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
#include "rdkafka/handles.h"
#include "rdkafka/producer.h"

namespace qavrel::kafka::producer {

inline constexpr const char* kProducerTarget = "qavrel::kafka::producer::kafka_producer";

// Settles one `send` exactly once, from whichever thread gets there first: the thread that
// serves the call's last delivery report, the hand-over when it fails, or the polling thread when
// the call's deadline passes.
class SendSettler {
 public:
  virtual ~SendSettler() = default;
  void settle(napi::JsResult<std::vector<DeliveryOutcome>> result) {
    if (settled_.exchange(true, std::memory_order_acq_rel)) return;
    deliver(std::move(result));
    if (auto waiting = std::move(waiting_)) waiting->fetch_sub(1, std::memory_order_acq_rel);
  }
  bool settled() const { return settled_.load(std::memory_order_acquire); }

  // Counts this call in `waiting` until it is settled. Set once, before the call is queued.
  void count_in(std::shared_ptr<std::atomic<size_t>> waiting) {
    waiting->fetch_add(1, std::memory_order_acq_rel);
    waiting_ = std::move(waiting);
  }

 private:
  virtual void deliver(napi::JsResult<std::vector<DeliveryOutcome>> result) = 0;
  std::atomic<bool> settled_{false};
  std::shared_ptr<std::atomic<size_t>> waiting_;
};

// The producer's library context: records delivery reports into the map, logs statistics, and
// keeps the deadlines of the sends that wait for their reports (on the polling thread).
class KafkaProducerContext final : public rdkafka::ClientContext {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KafkaProducerContext(std::shared_ptr<DeliveryMap> map) : delivery_map_(std::move(map)) {}
  void on_delivery(const rd_kafka_message_t& message, void* opaque) override;
  void on_statistics(const rdkafka::Statistics& statistics) override;
  std::chrono::nanoseconds poll_window(std::chrono::nanoseconds window) override;
  void after_poll() override;

  // A send whose messages are all handed over waits for its reports until `deadline`; then it is
  // rejected with the flush time-out. True when the polling thread waits past that deadline now
  // and must be woken to keep it.
  bool keep_deadline(std::shared_ptr<SendBatch> batch, std::shared_ptr<SendSettler> settler, Clock::time_point deadline);

 private:
  struct Waiting {
    std::shared_ptr<SendBatch> batch;
    std::shared_ptr<SendSettler> settler;
    Clock::time_point deadline;
  };

  std::shared_ptr<DeliveryMap> delivery_map_;
  std::mutex deadlines_mutex_;
  // In hand-over order, which is deadline order: every send of a producer waits as long.
  std::deque<Waiting> deadlines_;
  // When the polling thread's current wait ends at the latest.
  Clock::time_point poller_wakes_ = Clock::time_point::max();
};

// One `send` waiting for its turn to be handed over.
struct SendJob {
  std::shared_ptr<SendBatch> batch;
  std::vector<MessageProducer> messages;
  std::shared_ptr<SendSettler> settler;
};

struct KafkaProducer {
  std::chrono::milliseconds queue_timeout{5000};
  std::shared_ptr<DeliveryMap> delivery_map;
  std::unique_ptr<rdkafka::ThreadedProducer> producer;
  // Owned by the client (through `producer`), which lives as long as this state.
  KafkaProducerContext* context = nullptr;
  std::shared_ptr<std::atomic<uint64_t>> message_counter;
  std::string message_id_prefix;
  bool auto_flush = true;

  // The hand-over queue, and whether a drain task or a flusher runs.
  std::mutex hand_over_mutex;
  std::deque<SendJob> pending;
  bool draining = false;
  bool flusher_running = false;
  // Sends with auto-flush queued, being handed over or waiting for their reports, not yet settled.
  std::shared_ptr<std::atomic<size_t>> waiting = std::make_shared<std::atomic<size_t>>(0);
  // Topic handles by name, for the drain task only (one runs at a time): a handle spares
  // librdkafka a lookup of the name per message. Released before the client.
  std::unordered_map<std::string, rdkafka::TopicPtr> topics;

  ~KafkaProducer();
};

// How JavaScript objects hold a producer: shared by the object, the drain task and the flusher.
// Whichever lets it go last destroys it, except on a runtime worker, which must not wait for the
// client's teardown: there the destruction moves to the blocking pool.
using ProducerHandle = std::shared_ptr<KafkaProducer>;
ProducerHandle share_producer(std::unique_ptr<KafkaProducer> producer);

napi::JsResult<std::unique_ptr<KafkaProducer>> create_kafka_producer(
    const rdkafka::ClientConfig& client_config, std::optional<int64_t> queue_timeout,
    std::optional<bool> auto_flush, std::optional<ConfigurationMap> configuration);

// Wraps the native producer in a new JavaScript KafkaProducer object. V8 is told what the
// producer weighs beyond its small object (threads, sockets, buffers), so that dropped producers
// are collected before they run the process out of threads or descriptors.
napi::JsResult<napi_value> wrap_kafka_producer(napi_env env, std::unique_ptr<KafkaProducer> producer);

// `send`, from the JavaScript thread on: takes the call's identities, registers its record and
// queues it for the hand-over. `bytes` holds every byte of the messages (copied from JavaScript
// once); the call's record keeps it until the last of their reports. With auto-flush the call is
// settled by its own last delivery report, so that no thread waits to pass the outcomes on.
void send_messages(const ProducerHandle& producer, const std::string& topic, std::vector<MessageProducer> messages,
                   ByteArena bytes, const std::shared_ptr<SendSettler>& settler);

// The body of `flush`.
napi::JsResult<std::vector<DeliveryOutcome>> flush_and_collect(KafkaProducer& producer);

}  // namespace qavrel::kafka::producer
