#include "kafka/producer/delivery_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "kafka/producer/message_id.h"

namespace qavrel::kafka::producer {
namespace {

DeliveryEntry entry(int64_t offset, std::optional<int> error = std::nullopt) {
  DeliveryEntry e{std::make_shared<const std::string>("topic"), 1, offset, std::nullopt};
  if (error) e.error = rdkafka::KafkaError::message_production(*error);
  return e;
}

std::vector<int64_t> offsets(const std::vector<DeliveryOutcome>& outcomes) {
  std::vector<int64_t> out;
  for (const auto& o : outcomes) out.push_back(o.offset);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DeliveryMap, ShardCountIsAPowerOfTwoOfAtLeastFourPerProcessor) {
  size_t n = DeliveryMap::shard_count();
  EXPECT_EQ(n & (n - 1), 0u);
  unsigned cpus = std::thread::hardware_concurrency();
  EXPECT_GE(n, cpus == 0 ? 4u : 4u * cpus);
  EXPECT_LT(n, 8u * std::max(cpus, 1u));
}

TEST(DeliveryMap, TakesOnlyTheIdentitiesOfTheRangeAndEachOnce) {
  DeliveryMap map;
  for (uint64_t i = 0; i < 100; ++i) map.insert(i, entry(i));
  auto taken = map.take(98, 5);  // 98 .. 102, of which 100 .. 102 have no entry
  EXPECT_EQ(offsets(taken), (std::vector<int64_t>{98, 99}));
  EXPECT_EQ(offsets(map.take(3, 2)), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(map.size(), 96u);
  EXPECT_TRUE(map.take(3, 1).empty());
  EXPECT_TRUE(map.take(0, 0).empty());
  EXPECT_EQ(map.take_all().size(), 96u);
  EXPECT_EQ(map.size(), 0u);
}

TEST(DeliveryMap, InsertReplacesAnEntryOfTheSameIdentity) {
  DeliveryMap map;
  map.insert(1, entry(1));
  map.insert(1, entry(2, -192));
  auto all = map.take_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].offset, 2);
  ASSERT_TRUE(all[0].error);
  EXPECT_EQ(all[0].error->code, -192);
  EXPECT_EQ(all[0].error->message, "Message production error: MessageTimedOut (Local: Message timed out)");
}

TEST(DeliveryMap, AbandonedIdentitiesAreDiscardedNowOrWhenRecorded) {
  DeliveryMap map;
  map.insert(1, entry(1));
  map.abandon(1, 2);
  EXPECT_EQ(map.size(), 0u);
  map.insert(2, entry(2));
  map.insert(3, entry(3));
  EXPECT_EQ(offsets(map.take_all()), (std::vector<int64_t>{3}));
  // The identity is forgotten once discarded.
  map.insert(2, entry(4));
  EXPECT_EQ(map.size(), 1u);
}

TEST(DeliveryMap, ConcurrentRecordingAndCollectingLoseNothing) {
  DeliveryMap map;
  constexpr int kWriters = 4, kPerWriter = 5000;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) map.insert(uint64_t(w * kPerWriter + i + 1), entry(w * kPerWriter + i));
    });
  }
  std::set<int64_t> seen;
  std::thread collector([&] {
    while (!done.load()) {
      for (auto& o : map.take_all()) EXPECT_TRUE(seen.insert(o.offset).second);
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  collector.join();
  for (auto& o : map.take_all()) EXPECT_TRUE(seen.insert(o.offset).second);
  EXPECT_EQ(seen.size(), size_t{kWriters * kPerWriter});
}

TEST(MessageIdPrefix, FiveSymbolsOfTheAlphabetThenUnderscore) {
  const std::string alphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::set<std::string> prefixes;
  for (int i = 0; i < 200; ++i) {
    std::string p = make_message_id_prefix();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p.back(), '_');
    for (size_t j = 0; j < 5; ++j) EXPECT_NE(alphabet.find(p[j]), std::string::npos) << p;
    prefixes.insert(p);
  }
  EXPECT_GT(prefixes.size(), 190u);
}

}  // namespace
}  // namespace qavrel::kafka::producer
