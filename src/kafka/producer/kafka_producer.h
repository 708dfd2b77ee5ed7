// KafkaProducer: the native state behind a JavaScript KafkaProducer object.
//
// A send goes through two threads besides librdkafka's. The JavaScript thread reads and copies
// its messages and queues them for the producer's polling thread, which hands every message to
// librdkafka, send after send, in call order, and then serves their delivery reports: librdkafka
// takes one topic's messages fastest from one thread (threads handing over at once contend on its
// topic and partition locks, and messages freed on another thread than the one that made them
// contend on the allocator). The last report of a send settles it; the same thread keeps each
// waiting send's deadline. While sends wait and nothing is being handed over, a flusher on the
// blocking pool keeps a librdkafka flush open, so that the last messages of a send go out now
// instead of after "linger.ms".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    left_waiting();
  }
  // Settles with the outcomes of a completed record, read from it where they are converted.
  void settle(std::shared_ptr<const SendBatch> completed) {
    if (settled_.exchange(true, std::memory_order_acq_rel)) return;
    deliver(std::move(completed));
    left_waiting();
  }
  bool settled() const { return settled_.load(std::memory_order_acquire); }

  // Counts this call in `waiting` until it is settled. Set once, before the call is queued.
  void count_in(std::shared_ptr<std::atomic<size_t>> waiting) {
    waiting->fetch_add(1, std::memory_order_acq_rel);
    waiting_ = std::move(waiting);
  }

 private:
  virtual void deliver(napi::JsResult<std::vector<DeliveryOutcome>> result) = 0;
  virtual void deliver(std::shared_ptr<const SendBatch> completed) { deliver(completed->outcomes()); }
  void left_waiting() {
    if (auto waiting = std::move(waiting_)) waiting->fetch_sub(1, std::memory_order_acq_rel);
  }
  std::atomic<bool> settled_{false};
  std::shared_ptr<std::atomic<size_t>> waiting_;
};

// One `send` waiting for its turn to be handed over.
struct SendJob {
  std::shared_ptr<SendBatch> batch;
  std::vector<MessageProducer> messages;
  std::shared_ptr<SendSettler> settler;
  // Until when it may wait for room in librdkafka's queue.
  std::chrono::steady_clock::time_point room_deadline;
};

// The producer's library context: records delivery reports into the map and logs statistics.
// It is also where sends meet the polling thread, which hands their messages to librdkafka
// (after every wait, and at once when woken for a new send) and keeps their deadlines.
class KafkaProducerContext final : public rdkafka::ClientContext {
 public:
  using Clock = std::chrono::steady_clock;

  KafkaProducerContext(std::shared_ptr<DeliveryMap> map, std::chrono::milliseconds queue_timeout, bool auto_flush);
  ~KafkaProducerContext() override;

  // The client whose polling thread serves this context; set once, before the first send.
  void attach(rdkafka::ThreadedProducer* client) { client_ = client; }

  void on_delivery(const rd_kafka_message_t& message, void* opaque) override;
  void on_statistics(const rdkafka::Statistics& statistics) override;
  std::chrono::nanoseconds poll_window(std::chrono::nanoseconds window) override;
  void after_poll() override;

  // Queues a send for the hand-over, behind those queued before it (JavaScript thread).
  void enqueue(SendJob job);

  // Once the polling thread has stopped: waits for the flusher to leave, fails the sends that
  // were never handed over, and lets the topic handles go (they must go before the client).
  void close();

 private:
  struct Waiting {
    std::shared_ptr<SendBatch> batch;
    std::shared_ptr<SendSettler> settler;
    Clock::time_point deadline;
  };
  // What the flusher shares with the polling thread and the JavaScript thread.
  struct Shared {
    std::mutex mutex;
    std::condition_variable flusher_left;
    std::deque<SendJob> pending;
    bool handing_over = false;
    // The first queued send waits for librdkafka's queue to have room for it.
    bool waiting_for_room = false;
    // The polling thread waits for an event and must be woken for a new send.
    bool poller_waiting = false;
    bool flusher_running = false;
    bool closed = false;
  };

  void hand_over_pending();
  void hand_over(SendJob& job);
  bool has_room(const SendJob& job);
  void expire_deadlines();
  rd_kafka_topic_t* topic_handle(const std::string& topic);
  void start_flusher_locked();
  static void flush_while_waiting(const std::shared_ptr<Shared>& shared, KafkaProducerContext* context);

  std::shared_ptr<DeliveryMap> delivery_map_;
  const std::chrono::milliseconds queue_timeout_;
  const bool auto_flush_;
  rdkafka::ThreadedProducer* client_ = nullptr;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Sends with auto-flush queued, being handed over or waiting for their reports, not yet settled.
  std::shared_ptr<std::atomic<size_t>> waiting_ = std::make_shared<std::atomic<size_t>>(0);

  // The polling thread's own (the flusher's, once that thread has ended).
  std::mutex deadlines_mutex_;
  // In hand-over order, which is deadline order: every send of a producer waits as long.
  std::deque<Waiting> deadlines_;
  // Topic handles by name: a handle spares librdkafka a lookup of the name per message.
  std::unordered_map<std::string, rdkafka::TopicPtr> topics_;
  // "message.max.bytes", read on first use; the messages of one rd_kafka_produce_batch call.
  size_t max_message_size_ = 0;
  // "queue.buffering.max.messages", read on first use.
  size_t max_queued_messages_ = 0;
  std::vector<rd_kafka_message_t> run_;

 public:
  const std::shared_ptr<std::atomic<size_t>>& waiting() const { return waiting_; }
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

  ~KafkaProducer();
};

using ProducerHandle = std::shared_ptr<KafkaProducer>;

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
void send_messages(KafkaProducer& producer, const std::string& topic, std::vector<MessageProducer> messages,
                   ByteArena bytes, const std::shared_ptr<SendSettler>& settler);

// The body of `flush`.
napi::JsResult<std::vector<DeliveryOutcome>> flush_and_collect(KafkaProducer& producer);

}  // namespace qavrel::kafka::producer
