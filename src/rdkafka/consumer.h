// A librdkafka consumer whose one queue is served by the receives that wait on it: no thread of
// its own, no worker blocked. A receive polls without waiting and, when the queue is empty,
// sleeps until librdkafka reports the queue non-empty or the periodic wake-up comes.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rdkafka/client.h"
#include "rdkafka/client_config.h"
#include "rdkafka/handles.h"
#include "rdkafka/kafka_error.h"
#include "runtime/latest_value_channel.h"
#include "runtime/notify.h"
#include "util/result.h"

namespace qavrel::rdkafka {

// A rebalance as a consumer poll meets it: assign or revoke, with the event's list (borrowed).
struct Rebalance {
  enum class Kind { Assign, Revoke };
  Kind kind;
  const rd_kafka_topic_partition_list_t* list;

  // "Assign([TopicPartitionListElem { ... }])" or "Revoke([...])".
  std::string debug_text() const;
};

// What a consumer's owner does with the group events a poll serves. Log lines, error events and
// statistics keep the client layer's handling (statistics logged as "Client stats: ...").
class ConsumerContext : public ClientContext {
 public:
  void on_statistics(const Statistics& statistics) override;
  virtual void pre_rebalance(rd_kafka_t* handle, const Rebalance& rebalance) { (void)handle; (void)rebalance; }
  virtual void post_rebalance(rd_kafka_t* handle, const Rebalance& rebalance) { (void)handle; (void)rebalance; }
  // `error` is empty for a commit that succeeded; `offsets` is borrowed.
  virtual void commit_callback(rd_kafka_t* handle, const std::optional<KafkaError>& error,
                               const rd_kafka_topic_partition_list_t* offsets) {
    (void)handle; (void)error; (void)offsets;
  }
};

// A fetched message, kept alive with the event that carries it.
class ConsumedMessage {
 public:
  ConsumedMessage(EventPtr event, const rd_kafka_message_t* message)
      : event_(std::move(event)), message_(message) {}
  const rd_kafka_message_t& operator*() const { return *message_; }
  const rd_kafka_message_t* operator->() const { return message_; }
  const rd_kafka_message_t* get() const { return message_; }

 private:
  EventPtr event_;
  const rd_kafka_message_t* message_;
};

// The outcomes of one consumer poll.
struct PollNothing {};
struct PollServed {};
// A rebalance that a poll which must not wait took from the queue and left unserved: its
// assignment calls wait for librdkafka's own threads. Serve it with serve_rebalance before the
// queue is polled again.
struct PollRebalance {
  EventPtr event;
};
using PollOutcome = std::variant<ConsumedMessage, KafkaError, PollNothing, PollServed, PollRebalance>;

// Serves the consumer queue for up to `timeout`: returns the next message or consumer error,
// nothing when no event came in time, or "served" once a rebalance or commit event was handled
// (or time ran out after a log, statistics or token-refresh event). A rebalance asks librdkafka
// for the group's protocol unless `cooperative` already tells it, which the close does.
PollOutcome poll_consumer_queue(rd_kafka_t* handle, rd_kafka_queue_t* queue, ConsumerContext& context,
                                std::chrono::milliseconds timeout, std::optional<bool> cooperative = std::nullopt);

// One poll without a wait for a thread that must not wait at all (the JavaScript thread): as
// poll_consumer_queue with time-out 0, but a rebalance comes back unserved (PollRebalance).
PollOutcome poll_consumer_queue_now(rd_kafka_t* handle, rd_kafka_queue_t* queue, ConsumerContext& context);

// Serves a rebalance that poll_consumer_queue_now left.
void serve_rebalance(rd_kafka_t* handle, rd_kafka_event_t* event, ConsumerContext& context);

// The wakers of the receives that sleep on a consumer's queue, one slot per receive.
class WakerRegistry {
 public:
  uint64_t new_slot();
  void store(uint64_t slot, const runtime::Waker& waker);
  void remove(uint64_t slot);
  // Wakes every stored waker and clears them; a receive stores its waker again before it sleeps.
  void wake_all();

 private:
  std::mutex mutex_;
  uint64_t next_slot_ = 1;
  std::vector<std::pair<uint64_t, runtime::Waker>> wakers_;
};

class StreamingConsumer {
 public:
  // Builds the consumer from its final settings: every entry set on a librdkafka configuration,
  // "max.poll.interval.ms" read back, the events `events_mask`, `context` as opaque, "log.queue"
  // true, the client, its log queue and level, the main queue forwarded to the consumer queue,
  // the queue's non-empty callback and the periodic wake-up task at half the poll interval.
  // Must run where the shared runtime exists.
  static Result<std::shared_ptr<StreamingConsumer>, KafkaError> create(const ClientConfig& config, int events_mask,
                                                                       std::shared_ptr<ConsumerContext> context);

  // Closes the consumer (leaves the group, serving the close's events) and destroys it. The
  // close is bounded (see close_bound()); past that the handle is destroyed without waiting.
  ~StreamingConsumer();
  StreamingConsumer(const StreamingConsumer&) = delete;
  StreamingConsumer& operator=(const StreamingConsumer&) = delete;

  rd_kafka_t* handle() const { return handle_.get(); }
  rd_kafka_queue_t* queue() const { return queue_.get(); }
  ConsumerContext& context() const { return *context_; }
  WakerRegistry& wakers() const { return *wakers_; }
  // Half of "max.poll.interval.ms".
  std::chrono::milliseconds wake_period() const { return wake_period_; }

  // How long a release waits for librdkafka's close before it gives up on it.
  static std::chrono::milliseconds close_bound();

  // The asynchronous receive of the next message, a poll source (runtime/asio_runtime.h): a
  // message or a consumer error completes it. It holds a slot of the registry while it sleeps;
  // dropping it gives the slot up, and it has then taken nothing from the queue.
  class Receive {
   public:
    explicit Receive(const StreamingConsumer& consumer);
    ~Receive();
    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    std::optional<Result<ConsumedMessage, KafkaError>> poll(const runtime::Waker& waker);

   private:
    const StreamingConsumer& consumer_;
    uint64_t slot_;
    bool stored_ = false;
  };

 private:
  StreamingConsumer() = default;
  void close();
  // Destroys a handle that is not to be closed (creation failed, or the close already ran).
  void destroy_unclosed();

  std::shared_ptr<ConsumerContext> context_;
  HandlePtr handle_;
  QueuePtr queue_;
  std::shared_ptr<WakerRegistry> wakers_;
  std::chrono::milliseconds wake_period_{150000};
  // Dropping it ends the periodic wake-up task.
  std::optional<runtime::LatestValueChannel<Unit>::Sender> stop_trigger_;
};

}  // namespace qavrel::rdkafka
