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
// (or time ran out after a log, statistics or token-refresh event).
PollOutcome poll_consumer_queue(rd_kafka_t* handle, rd_kafka_queue_t* queue, ConsumerContext& context,
                                std::chrono::milliseconds timeout);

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
  // Builds the consumer from its final settings with create_client (events `events_mask`,
  // `context` as opaque), then reads "max.poll.interval.ms" and "session.timeout.ms" back from
  // librdkafka, forwards the main queue to the consumer queue, registers the queue's non-empty
  // callback and starts the periodic wake-up task at half the poll interval. Must run where the
  // shared runtime exists.
  static Result<std::shared_ptr<StreamingConsumer>, KafkaError> create(const ClientConfig& config, int events_mask,
                                                                       std::shared_ptr<ConsumerContext> context);

  // Never waits: a consumer that is still in its group is closed (as by close()) and destroyed on
  // the blocking pool, which keeps what the close needs; process exit waits for that close as
  // long as its bound.
  ~StreamingConsumer();
  StreamingConsumer(const StreamingConsumer&) = delete;
  StreamingConsumer& operator=(const StreamingConsumer&) = delete;

  // Leaves the group: librdkafka's close on the consumer queue, which this call serves meanwhile,
  // so that the revoke and, with auto-commit, the final commit are carried out and reach the
  // context's hooks. Returns once librdkafka reports the consumer closed (true) or once
  // close_bound() has passed (false); a later call returns the first one's outcome, waiting for
  // it when it is still running. Blocks: call it on the blocking pool. The handle stays until
  // this object is destroyed.
  bool close();

  rd_kafka_t* handle() const { return handle_.get(); }
  rd_kafka_queue_t* queue() const { return queue_.get(); }
  ConsumerContext& context() const { return *context_; }

  // poll_consumer_queue_now on this consumer's queue, for a receive. Once a close has begun it
  // takes nothing and reports an empty queue: a message taken then has its offset stored, which
  // the close's final commit would cover while the messages the close passed over stay unread.
  PollOutcome poll_now();
  WakerRegistry& wakers() const { return *wakers_; }
  // Half of "max.poll.interval.ms".
  std::chrono::milliseconds wake_period() const { return wake_period_; }

  // How long a close waits for librdkafka: the group's "session.timeout.ms" as librdkafka reads
  // it back. Past it the coordinator has dropped the member anyway, so neither its final commit
  // nor its leave can still be of use.
  std::chrono::milliseconds close_bound() const { return close_bound_; }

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
  // Process exit: a consumer that nothing but its owner holds, and that was never released,
  // closes and is destroyed (within its bound), so that none of librdkafka's threads outlives
  // the exit's own clean-up.
  static void close_unreleased_at_exit();

  struct CloseState;

  std::shared_ptr<ConsumerContext> context_;
  HandlePtr handle_;
  QueuePtr queue_;
  std::shared_ptr<WakerRegistry> wakers_;
  std::chrono::milliseconds wake_period_{150000};
  std::chrono::milliseconds close_bound_{45000};
  std::shared_ptr<CloseState> close_state_;
  // Receives' polls on one side, the close on the other (see poll_now).
  struct PollGate;
  std::shared_ptr<PollGate> poll_gate_;
  // Dropping it ends the periodic wake-up task.
  std::optional<runtime::LatestValueChannel<Unit>::Sender> stop_trigger_;
};

}  // namespace qavrel::rdkafka
