/*
 * Tracks the messages of each send call until their reports are in. A record starts in the map's
 * open list; reports and the end of the hand-over lower one counter, and whichever brings it to
 * zero runs finish. That settles the call, wakes waiters and then has the map drop the record or
 * keep it for take_all.
 */
#include "kafka/producer/delivery_map.h"

#include <utility>

namespace qavrel::kafka::producer {

DeliveryOutcome delivery_entry_to_outcome(const DeliveryEntry& entry) {
  DeliveryOutcome out{entry.topic, entry.partition, entry.offset, std::nullopt};
  if (entry.error) out.error = DeliveryFailure{entry.error->code().value_or(-1), entry.error->short_form()};
  return out;
}

// Slots point back at this object, so it must stay at one address. The extra count keeps early
// reports from completing the record during the hand-over.
SendBatch::SendBatch(TopicName topic, size_t count, ByteArena bytes, bool kept_for_flush)
    : topic_(std::move(topic)),
      slots_(count, Slot{this, -1, RD_KAFKA_RESP_ERR_NO_ERROR, -1}),
      bytes_(std::move(bytes)),
      remaining_(count + 1),
      kept_for_flush_(kept_for_flush) {}

void SendBatch::record(void* opaque, int32_t partition, int64_t offset, rd_kafka_resp_err_t error) {
  Slot& slot = *static_cast<Slot*>(opaque);
  slot.partition = partition;
  slot.offset = offset;
  slot.error = error;
  slot.batch->release(1);
}

void SendBatch::handed_over(size_t handed) {
  // Written before the release, because outcomes reads it on the completing thread. With 3
  // messages and 2 handed over, the counter starts at 4; this takes 2 and the two reports take the
  // rest.
  handed_ = handed;
  release(1 + (slots_.size() - handed));
}

void SendBatch::release(size_t n) {
  // fetch_sub returns the old value, so exactly one caller sees it equal n.
  if (remaining_.fetch_sub(n, std::memory_order_acq_rel) == n) finish();
}

void SendBatch::finish() {
  if (on_complete_) on_complete_(*this);
  {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  // Last: this may drop the map's handle of the record.
  if (map_) map_->finished(*this);
}

std::vector<DeliveryOutcome> SendBatch::outcomes() const {
  std::vector<DeliveryOutcome> out;
  out.reserve(handed_);
  for (size_t i = 0; i < handed_; ++i) {
    const Slot& s = slots_[i];
    DeliveryOutcome o{topic_, s.partition, s.offset, std::nullopt};
    if (s.error != RD_KAFKA_RESP_ERR_NO_ERROR) {
      o.error = DeliveryFailure{s.error, rdkafka::KafkaError::message_production(s.error).short_form()};
    }
    out.push_back(std::move(o));
  }
  return out;
}

DeliveryMap::~DeliveryMap() {
  std::lock_guard lock(mutex_);
  for (auto& b : open_) b->map_ = nullptr;
}

std::shared_ptr<SendBatch> DeliveryMap::open(TopicName topic, size_t count, ByteArena bytes, bool kept_for_flush) {
  auto batch = std::make_shared<SendBatch>(std::move(topic), count, std::move(bytes), kept_for_flush);
  std::lock_guard lock(mutex_);
  batch->map_ = this;
  // List iterators survive changes to other elements, so finished can remove the record without a
  // search.
  batch->place_ = open_.insert(open_.end(), batch);
  return batch;
}

void DeliveryMap::finished(SendBatch& batch) {
  std::shared_ptr<SendBatch> last;
  {
    std::lock_guard lock(mutex_);
    if (batch.kept_for_flush_) {
      done_.splice(done_.end(), open_, batch.place_);
    } else {
      last = std::move(*batch.place_);
      open_.erase(batch.place_);
    }
  }
  // The record and its bytes are freed, when this was the last handle, outside the lock.
}

std::vector<DeliveryOutcome> DeliveryMap::take_all() {
  std::list<std::shared_ptr<SendBatch>> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short; outcomes are built outside it, in order of completion.
    taken.swap(done_);
  }
  std::vector<DeliveryOutcome> out;
  for (const auto& b : taken) {
    auto part = b->outcomes();
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return out;
}

size_t DeliveryMap::size() const {
  std::lock_guard lock(mutex_);
  return open_.size() + done_.size();
}

}  // namespace qavrel::kafka::producer
