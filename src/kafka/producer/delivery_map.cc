#include "kafka/producer/delivery_map.h"

#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace qavrel::kafka::producer {

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

DeliveryOutcome delivery_entry_to_outcome(const DeliveryEntry& entry) {
  DeliveryOutcome out{entry.topic, entry.partition, entry.offset, std::nullopt};
  if (entry.error) out.error = DeliveryFailure{entry.error->code().value_or(-1), entry.error->short_form()};
  return out;
}

size_t DeliveryMap::shard_count() {
  static const size_t count = [] {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return size_t{4};
    size_t want = size_t{4} * n, c = 1;
    while (c < want) c <<= 1;
    return c;
  }();
  return count;
}

DeliveryMap::DeliveryMap()
    : seed_(std::random_device{}() | (uint64_t{std::random_device{}()} << 32)),
      mask_(shard_count() - 1),
      shards_(shard_count()) {}

size_t DeliveryMap::shard_of(uint64_t key) const { return mix(key ^ seed_) & mask_; }

void DeliveryMap::insert(uint64_t message_id, DeliveryEntry entry) {
  Shard& shard = shards_[shard_of(message_id)];
  std::unique_lock lock(shard.lock);
  if (!shard.abandoned.empty() && shard.abandoned.erase(message_id)) return;
  shard.entries.insert_or_assign(message_id, std::move(entry));
}

std::vector<DeliveryOutcome> DeliveryMap::take(uint64_t first, size_t count) {
  std::vector<DeliveryOutcome> out;
  if (count == 0) return out;
  out.reserve(count);
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.lock);
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      if (it->first - first < count) {
        out.push_back(delivery_entry_to_outcome(it->second));
        it = shard.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  return out;
}

std::vector<DeliveryOutcome> DeliveryMap::take_all() {
  std::vector<DeliveryOutcome> out;
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.lock);
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      out.push_back(delivery_entry_to_outcome(it->second));
      it = shard.entries.erase(it);
    }
  }
  return out;
}

void DeliveryMap::abandon(uint64_t first, size_t count) {
  for (uint64_t id = first; id < first + count; ++id) {
    Shard& shard = shards_[shard_of(id)];
    std::unique_lock lock(shard.lock);
    if (shard.entries.erase(id) == 0) shard.abandoned.insert(id);
  }
}

size_t DeliveryMap::size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.lock);
    n += shard.entries.size();
  }
  return n;
}

}  // namespace qavrel::kafka::producer
