/*
 * Exercises the bookkeeping that turns Kafka delivery reports into outcomes of a record. A map
 * opens a batch for a number of messages, each report is recorded through the opaque pointer of
 * its message, and the batch completes once `handed_over` has fixed the count and that many
 * reports are in. The last argument of `open` picks how outcomes leave: with false the holder of
 * the batch waits and reads them, with true the map keeps the batch until `take_all` collects it.
 * Two further groups of tests cover the arena that holds copied bytes and the prefix of message
 * ids.
 */
#include "kafka/producer/delivery_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "kafka/producer/message_id.h"

namespace qavrel::kafka::producer {
namespace {

using Clock = std::chrono::steady_clock;

TopicName topic() { return std::make_shared<const std::string>("topic"); }

// Sorted, so that a test compares which offsets came out and not the order of the batches they
// came from.
std::vector<int64_t> offsets(const std::vector<DeliveryOutcome>& outcomes) {
  std::vector<int64_t> out;
  for (const auto& o : outcomes) out.push_back(o.offset);
  std::sort(out.begin(), out.end());
  return out;
}

// Serves nothing: someone else records the reports.
bool wait_only(Clock::duration) { return false; }

TEST(DeliveryMap, ARecordCompletesOnItsLastReportWithOutcomesInMessageOrder) {
  DeliveryMap map;
  auto batch = map.open(topic(), 3, ByteArena{}, false);
  batch->handed_over(3);
  // The reports arrive for messages 2, 0 and 1, yet the outcomes below are indexed by message:
  // out[2] holds offset 12, which was recorded first.
  SendBatch::record(batch->opaque(2), 1, 12, RD_KAFKA_RESP_ERR_NO_ERROR);
  SendBatch::record(batch->opaque(0), 0, 10, RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_FALSE(batch->complete());
  // Two of three reports are in and nobody serves the third, so the wait must use up its 20 ms and
  // return false.
  EXPECT_FALSE(batch->wait_until(Clock::now() + std::chrono::milliseconds(20), wait_only));
  SendBatch::record(batch->opaque(1), 2, 11, RD_KAFKA_RESP_ERR__MSG_TIMED_OUT);
  // A deadline of now leaves no time to wait, but a batch that is already complete must still give
  // true.
  EXPECT_TRUE(batch->wait_until(Clock::now(), wait_only));
  auto out = batch->outcomes();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].partition, 0);
  EXPECT_EQ(out[2].offset, 12);
  EXPECT_EQ(*out[1].topic, "topic");
  EXPECT_FALSE(out[0].error);
  ASSERT_TRUE(out[1].error);
  // -192 is the number behind RD_KAFKA_RESP_ERR__MSG_TIMED_OUT. The failure stays with message 1;
  // message 0 keeps its success.
  EXPECT_EQ(out[1].error->code, -192);
  EXPECT_EQ(out[1].error->message, "Message production error: MessageTimedOut (Local: Message timed out)");
  // Nobody waits for `flush` here: the completed record has left the map.
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(map.take_all().empty());
}

TEST(DeliveryMap, AHandOverThatStopsEarlyWaitsOnlyForWhatWasHandedOver) {
  DeliveryMap map;
  auto batch = map.open(topic(), 5, ByteArena{}, false);
  SendBatch::record(batch->opaque(0), 0, 1, RD_KAFKA_RESP_ERR_NO_ERROR);  // reported before the hand-over ended
  EXPECT_FALSE(batch->complete());
  // Only 2 of the 5 announced messages went out. One report is in already, so exactly one is still
  // due.
  batch->handed_over(2);
  EXPECT_FALSE(batch->complete());
  SendBatch::record(batch->opaque(1), 0, 2, RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_TRUE(batch->complete());
  EXPECT_EQ(offsets(batch->outcomes()), (std::vector<int64_t>{1, 2}));
  // With nothing handed over no report will ever come, so `handed_over(0)` itself has to complete
  // the batch, or a waiter would sit until its deadline.
  auto none = map.open(topic(), 3, ByteArena{}, false);
  none->handed_over(0);
  EXPECT_TRUE(none->complete());
  EXPECT_TRUE(none->outcomes().empty());
}

TEST(DeliveryMap, FlushTakesCompletedRecordsOnlyAndEachOnce) {
  DeliveryMap map;
  auto a = map.open(topic(), 2, ByteArena{}, true);
  auto b = map.open(topic(), 1, ByteArena{}, true);
  a->handed_over(2);
  b->handed_over(1);
  SendBatch::record(a->opaque(0), 0, 1, RD_KAFKA_RESP_ERR_NO_ERROR);
  SendBatch::record(b->opaque(0), 0, 3, RD_KAFKA_RESP_ERR_NO_ERROR);
  // Only `b` is complete. Offset 1 of `a` is recorded already but must stay back until the whole
  // record is done.
  EXPECT_EQ(offsets(map.take_all()), (std::vector<int64_t>{3}));
  EXPECT_TRUE(map.take_all().empty());
  SendBatch::record(a->opaque(1), 0, 2, RD_KAFKA_RESP_ERR_NO_ERROR);
  EXPECT_EQ(offsets(map.take_all()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(map.size(), 0u);
}

TEST(DeliveryMap, AWaitEndsAsSoonAsAnotherThreadRecordsTheLastReport) {
  DeliveryMap map;
  auto batch = map.open(topic(), 1000, ByteArena{}, false);
  batch->handed_over(1000);
  std::thread reporter([&] {
    for (size_t i = 0; i < 1000; ++i) SendBatch::record(batch->opaque(i), 0, int64_t(i), RD_KAFKA_RESP_ERR_NO_ERROR);
  });
  const auto start = Clock::now();
  // The largest time point as deadline checks that working out the remaining time does not
  // overflow; the wait can then end only by completion.
  EXPECT_TRUE(batch->wait_until(Clock::time_point::max(), wait_only));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  reporter.join();
  EXPECT_EQ(batch->outcomes().size(), 1000u);
}

TEST(DeliveryMap, AWaiterThatMustServeDoesSoUntilDone) {
  DeliveryMap map;
  auto batch = map.open(topic(), 3, ByteArena{}, false);
  batch->handed_over(3);
  size_t served = 0;
  // The waiting thread serves the reports itself, one with each call. Exactly three calls are
  // expected, so the wait must also stop calling as soon as the batch is complete.
  EXPECT_TRUE(batch->wait_until(Clock::now() + std::chrono::seconds(10), [&](Clock::duration) {
    SendBatch::record(batch->opaque(served), 0, int64_t(served), RD_KAFKA_RESP_ERR_NO_ERROR);
    ++served;
    return true;
  }));
  EXPECT_EQ(served, 3u);
}

TEST(DeliveryMap, ConcurrentRecordingAndCollectingLoseNothing) {
  DeliveryMap map;
  constexpr int kWriters = 4, kBatches = 200, kPerBatch = 25;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        auto batch = map.open(topic(), kPerBatch, ByteArena{}, true);
        std::thread half([&] {
          // Even messages are reported here and odd ones by the writer, so two threads record into
          // one batch at once. The offset is unique in the whole test: w = 1, b = 2, i = 3 gives
          // (200 + 2) * 25 + 3 = 5053.
          for (int i = 0; i < kPerBatch; i += 2)
            SendBatch::record(batch->opaque(i), 0, (w * kBatches + b) * kPerBatch + i, RD_KAFKA_RESP_ERR_NO_ERROR);
        });
        for (int i = 1; i < kPerBatch; i += 2)
          SendBatch::record(batch->opaque(i), 0, (w * kBatches + b) * kPerBatch + i, RD_KAFKA_RESP_ERR_NO_ERROR);
        // Runs while the other half may still be reporting, so either this call or the last report
        // can be what completes the batch.
        batch->handed_over(kPerBatch);
        // `half` uses `batch` by reference and has to end before the batch goes out of scope.
        half.join();
      }
    });
  }
  std::set<int64_t> seen;
  std::thread collector([&] {
    while (!done.load()) {
      // `insert` gives false for an offset seen before, so an outcome handed out twice fails here.
      for (auto& o : map.take_all()) EXPECT_TRUE(seen.insert(o.offset).second);
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  collector.join();
  // The collector may see `done` before it has taken the last records, so the rest is fetched
  // here. `seen` has no lock and may be used by this thread only after the join.
  for (auto& o : map.take_all()) EXPECT_TRUE(seen.insert(o.offset).second);
  EXPECT_EQ(seen.size(), size_t{kWriters * kBatches * kPerBatch});
  EXPECT_EQ(map.size(), 0u);
}

TEST(ByteArena, CopiesStayPutAsTheArenaGrows) {
  ByteArena arena;
  std::vector<std::pair<ByteSpan, std::string>> kept;
  for (int i = 0; i < 2000; ++i) {
    // The lengths start with 0 for i = 0, grow by 37 and wrap below 9000: i = 243 gives 8991, i =
    // 244 gives 28. Small and large copies therefore alternate in runs.
    std::string text(size_t(i * 37 % 9000), char('a' + i % 26));
    kept.emplace_back(arena.copy(text.data(), text.size()), text);
  }
  // Compared only after the last copy, so that a block moved or reused during growth shows up as
  // changed text.
  for (const auto& [span, text] : kept) {
    ASSERT_EQ(span.size, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(span.data), span.size), text);
    EXPECT_NE(span.data, nullptr);
  }
}

TEST(MessageIdPrefix, FiveSymbolsOfTheAlphabetThenUnderscore) {
  const std::string alphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::set<std::string> prefixes;
  for (int i = 0; i < 200; ++i) {
    std::string p = make_message_id_prefix();
    ASSERT_EQ(p.size(), 6u);
    // The alphabet contains '_' as well, so the prefix ends by its length and not at the first
    // underscore.
    EXPECT_EQ(p.back(), '_');
    for (size_t j = 0; j < 5; ++j) EXPECT_NE(alphabet.find(p[j]), std::string::npos) << p;
    prefixes.insert(p);
  }
  // Five symbols out of 64 give about a billion prefixes, so 200 draws should hardly ever collide;
  // the slack still catches a constant or poorly varied prefix.
  EXPECT_GT(prefixes.size(), 190u);
}

}  // namespace
}  // namespace qavrel::kafka::producer
