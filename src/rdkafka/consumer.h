// A librdkafka consumer whose queues (its events, and the messages fetched for its partitions)
// are served by the receives that wait on them: no thread of its own, no worker blocked. A
// receive polls without waiting and, when both queues are empty, sleeps until librdkafka reports
// one of them non-empty or the periodic wake-up comes.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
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

using MessagePtr = std::unique_ptr<rd_kafka_message_t, Deleter<rd_kafka_message_destroy>>;

// A fetched message, kept alive with the event that carries it, or owned itself (one of a batch).
class ConsumedMessage {
 public:
  ConsumedMessage(EventPtr event, const rd_kafka_message_t* message)
      : event_(std::move(event)), message_(message) {}
  explicit ConsumedMessage(MessagePtr message) : owned_(std::move(message)), message_(owned_.get()) {}
  const rd_kafka_message_t& operator*() const { return *message_; }
  const rd_kafka_message_t* operator->() const { return message_; }
  const rd_kafka_message_t* get() const { return message_; }

 private:
  EventPtr event_;
  MessagePtr owned_;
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

// The wakers of the receives that sleep on a consumer's queues, one slot per receive.
class WakerRegistry {
 public:
  uint64_t new_slot();
  void store(uint64_t slot, const runtime::Waker& waker);
  void remove(uint64_t slot);
  // Wakes every stored waker and clears them; a receive stores its waker again before it sleeps.
  void wake_all();
  // A partition's own queue got messages: librdkafka left it unforwarded (FetchedQueue::rescue).
  void partition_filled() {
    partition_filled_.store(true, std::memory_order_release);
    wake_all();
  }
  bool take_partition_filled() { return partition_filled_.exchange(false, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> partition_filled_{false};
  std::mutex mutex_;
  uint64_t next_slot_ = 1;
  std::vector<std::pair<uint64_t, runtime::Waker>> wakers_;
};

// The queue that a consumer's fetched messages come to, apart from its events: the queue of every
// partition assigned is forwarded to it, so that receives take the messages in batches (one pop
// of many, where a poll of the consumer queue takes one event a call). Rebalances, commits, log
// lines and client errors stay on the consumer queue, which receives look at first: what reached
// it before a partition was forwarded is older than what follows here.
class FetchedQueue {
 public:
  // The queue's non-empty callback, and that of each partition queue forwarded, wakes `wakers`,
  // which must outlive the client.
  FetchedQueue(rd_kafka_t* handle, WakerRegistry* wakers);
  ~FetchedQueue();
  FetchedQueue(const FetchedQueue&) = delete;
  FetchedQueue& operator=(const FetchedQueue&) = delete;

  rd_kafka_queue_t* get() const { return queue_.get(); }

  // Before an assignment: forwards the partitions' queues here. `replace` for an assignment that
  // replaces the whole one before it (an eager rebalance, an explicit assign).
  void forward(rd_kafka_t* handle, const rd_kafka_topic_partition_list_t* partitions, bool replace);
  // After an unassignment: the partitions (all when `partitions` is null) are no longer looked after.
  void forget(const rd_kafka_topic_partition_list_t* partitions);
  // librdkafka drops a partition queue's forward when it stops fetching the partition, and does
  // not forward it again when it starts: a stop that was still due when the partition was
  // forwarded leaves its messages in its own queue, whose non-empty callback then tells the
  // registry. Once told, forwards again every assigned partition whose queue holds messages (a
  // forwarded one reports this queue's length, which is empty when this is called).
  void rescue(rd_kafka_t* handle);

  // Takes up to `max` entries without waiting, in queue order: messages go to `messages`, consumer
  // errors (as librdkafka reports them for a partition) to `errors`. Returns how many were taken.
  size_t pop(size_t max, std::vector<ConsumedMessage>& messages, std::vector<KafkaError>& errors);

 private:
  QueuePtr queue_;
  WakerRegistry* wakers_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, int32_t>> partitions_;
};

// Serves a rebalance that a poll without a wait left (PollRebalance), forwarding the partitions
// it assigns to `fetched` (when given).
void serve_rebalance(rd_kafka_t* handle, rd_kafka_event_t* event, ConsumerContext& context, FetchedQueue* fetched);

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

  FetchedQueue& fetched() const { return *fetched_; }

  // One take without a wait for a thread that must not wait at all (the JavaScript thread), for a
  // receive of up to `max` messages: the consumer queue first, then, when it has nothing, the
  // fetched messages in one go (appended to `messages`, with the consumer errors met among them
  // in `errors`; the outcome is then PollNothing). A rebalance comes back unserved
  // (PollRebalance). Once a close has begun it takes nothing and reports empty queues: a message
  // taken then has its offset stored, which the close's final commit would cover while the
  // messages the close passed over stay unread.
  PollOutcome take_now(size_t max, std::vector<ConsumedMessage>& messages, std::vector<KafkaError>& errors);
  WakerRegistry& wakers() const { return *wakers_; }
  // Half of "max.poll.interval.ms".
  std::chrono::milliseconds wake_period() const { return wake_period_; }

  // How long a close waits for librdkafka: the group's "session.timeout.ms" as librdkafka reads
  // it back. Past it the coordinator has dropped the member anyway, so neither its final commit
  // nor its leave can still be of use.
  std::chrono::milliseconds close_bound() const { return close_bound_; }

  // A receive on the runtime, which waits: what take finds ready completes a step of it. It
  // holds a slot of the registry while it sleeps; dropping it gives the slot up, and it has then
  // taken nothing from the queues.
  class Receive {
   public:
    explicit Receive(const StreamingConsumer& consumer);
    ~Receive();
    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    // Takes what is ready, up to `max` messages (see take_now; a rebalance is served here). Returns
    // false, with `waker` registered to be woken when something comes, when nothing was ready.
    bool take(size_t max, std::vector<ConsumedMessage>& messages, std::vector<KafkaError>& errors,
              const runtime::Waker& waker);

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
  std::shared_ptr<FetchedQueue> fetched_;
  std::chrono::milliseconds wake_period_{150000};
  std::chrono::milliseconds close_bound_{45000};
  std::shared_ptr<CloseState> close_state_;
  // Receives' polls on one side, the close on the other (see take_now).
  struct PollGate;
  std::shared_ptr<PollGate> poll_gate_;
  // Dropping it ends the periodic wake-up task.
  std::optional<runtime::LatestValueChannel<Unit>::Sender> stop_trigger_;
};

}  // namespace qavrel::rdkafka
