// The producer's delivery results, one record per `send` call.
//
// Every message of a call gets a slot in its call's record, and the slot's address is the
// message's delivery opaque: a delivery report writes its slot and counts the record down,
// without a lock, a lookup or an allocation. The last report of a call completes its record,
// which wakes the call (it waits for its own messages only) or, when nobody waits, keeps the
// outcomes for `flush`. A record also owns the bytes of its messages, which librdkafka reads
// from there until their reports are served.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kafka/producer/message_bytes.h"
#include "rdkafka/kafka_error.h"

namespace qavrel::kafka::producer {

struct DeliveryFailure {
  int32_t code = -1;
  std::string message;
};

// Topic names are shared: every outcome of one call points at one text.
using TopicName = std::shared_ptr<const std::string>;

struct DeliveryOutcome {
  TopicName topic;
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<DeliveryFailure> error;
};

// What a delivery report says of one message.
struct DeliveryEntry {
  TopicName topic;
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<rdkafka::KafkaError> error;
};

DeliveryOutcome delivery_entry_to_outcome(const DeliveryEntry& entry);

class DeliveryMap;

// The record of one call: its topic, one slot per message, what is still outstanding.
class SendBatch : public std::enable_shared_from_this<SendBatch> {
 public:
  struct Slot {
    SendBatch* batch;
    int32_t partition;
    rd_kafka_resp_err_t error;
    int64_t offset;
  };

  SendBatch(TopicName topic, size_t count, ByteArena bytes, bool kept_for_flush);
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  const TopicName& topic() const { return topic_; }
  size_t size() const { return slots_.size(); }
  // The delivery opaque of message `i`.
  void* opaque(size_t i) { return &slots_[i]; }

  // One message's report, on whichever thread served it. The last one completes the record.
  static void record(void* opaque, int32_t partition, int64_t offset, rd_kafka_resp_err_t error);

  // Runs once on the thread that completes the record (the last report, or the end of the
  // hand-over when that comes last). Set before the hand-over starts.
  void on_complete(std::function<void(const SendBatch&)> f) { on_complete_ = std::move(f); }

  // The hand-over is over: `handed` of the messages went to librdkafka, the rest never will.
  void handed_over(size_t handed);

  // Waits until every handed-over message is reported or `deadline` passes; `serve` is called
  // in place of waiting, with the time to serve, when the caller has to serve the reports itself
  // (it returns false while someone else serves them).
  template <class Serve>
  bool wait_until(std::chrono::steady_clock::time_point deadline, Serve&& serve);

  bool complete() const { return remaining_.load(std::memory_order_acquire) == 0; }


  // The outcomes of the reported messages, in message order. Only once complete.
  std::vector<DeliveryOutcome> outcomes() const;

  // The reported messages' slots, in message order. Only once complete.
  const Slot* reported() const { return slots_.data(); }
  size_t reported_count() const { return handed_; }

 private:
  friend class DeliveryMap;
  void release(size_t n);
  void finish();

  TopicName topic_;
  std::function<void(const SendBatch&)> on_complete_;
  std::vector<Slot> slots_;
  ByteArena bytes_;
  // Messages not yet reported, plus one while the hand-over runs.
  std::atomic<size_t> remaining_;
  size_t handed_ = 0;
  bool kept_for_flush_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  DeliveryMap* map_ = nullptr;
  std::list<std::shared_ptr<SendBatch>>::iterator place_;
};

// The producer's records: those with messages outstanding, and the completed ones that wait for
// `flush`. Shared by the producer and its library context, so that records outlive the client.
class DeliveryMap {
 public:
  DeliveryMap() = default;
  DeliveryMap(const DeliveryMap&) = delete;
  DeliveryMap& operator=(const DeliveryMap&) = delete;
  ~DeliveryMap();

  // Registers the record of a call before its first message is handed over.
  std::shared_ptr<SendBatch> open(TopicName topic, size_t count, ByteArena bytes, bool kept_for_flush);

  // Takes out the outcomes of every completed record kept for `flush`. A record that completes
  // meanwhile is taken now or by the next call; none is taken twice.
  std::vector<DeliveryOutcome> take_all();

  // Records still registered (outstanding or waiting for `flush`).
  size_t size() const;

 private:
  friend class SendBatch;
  void finished(SendBatch& batch);

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<SendBatch>> open_;
  std::list<std::shared_ptr<SendBatch>> done_;
};

template <class Serve>
bool SendBatch::wait_until(std::chrono::steady_clock::time_point deadline, Serve&& serve) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWindow = std::chrono::milliseconds(100);
  while (true) {
    if (complete()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto window = std::min<Clock::duration>(deadline - now, kWindow);
    if (serve(window)) continue;
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, window, [&] { return finished_; });
  }
}

}  // namespace qavrel::kafka::producer
