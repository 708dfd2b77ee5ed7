// The producer's delivery results by message identity: a sharded concurrent map.
//
// A message identity is the producer's prefix followed by a number of its message counter. All
// entries of one map share the prefix, so the map is keyed by the number alone: an integer key
// costs neither an allocation nor the hashing of a text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rdkafka/kafka_error.h"

namespace qavrel::kafka::producer {

struct DeliveryFailure {
  int32_t code = -1;
  std::string message;
};

// Topic names are shared: every outcome of one topic points at one text.
using TopicName = std::shared_ptr<const std::string>;

struct DeliveryOutcome {
  TopicName topic;
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<DeliveryFailure> error;
};

// What a delivery report says of one message. Only topic, partition, offset and error are ever
// read again, so only they are kept.
struct DeliveryEntry {
  TopicName topic;
  int32_t partition = -1;
  int64_t offset = -1;
  std::optional<rdkafka::KafkaError> error;
};

DeliveryOutcome delivery_entry_to_outcome(const DeliveryEntry& entry);

class DeliveryMap {
 public:
  DeliveryMap();
  DeliveryMap(const DeliveryMap&) = delete;
  DeliveryMap& operator=(const DeliveryMap&) = delete;

  // The smallest power of two that is at least 4 times the processors (4 when unknown).
  static size_t shard_count();

  // Replaces an entry of the same identity. An identity that was abandoned is dropped instead.
  void insert(uint64_t message_id, DeliveryEntry entry);

  // Takes out the entries of the identities first .. first + count - 1 (the identities of one
  // call are consecutive), walking the map shard by shard; each entry is removed and turned into
  // its outcome in one step under its shard's write lock. Identities without an entry are skipped.
  std::vector<DeliveryOutcome> take(uint64_t first, size_t count);

  // Takes out every entry, shard by shard. Entries recorded meanwhile in a shard already walked
  // stay for the next call.
  std::vector<DeliveryOutcome> take_all();

  // Nothing will ever collect the identities first .. first + count - 1: their entries are
  // discarded now, or when they are recorded.
  void abandon(uint64_t first, size_t count);

  size_t size() const;

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<uint64_t, DeliveryEntry> entries;
    std::unordered_set<uint64_t> abandoned;
  };

  size_t shard_of(uint64_t key) const;

  uint64_t seed_;
  size_t mask_;
  std::vector<Shard> shards_;
};

}  // namespace qavrel::kafka::producer
