/*
 * Checks that a ThreadedProducer can still deliver and flush after an exception from the delivery
 * hook has ended its polling thread. Messages go to a librdkafka mock broker, and the context's
 * report count shows which ones were served.
 */
#include "rdkafka/producer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace qavrel::rdkafka {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts delivery reports; the first one ends the polling thread with a failure.
class FailingContext final : public ClientContext {
 public:
  void on_delivery(const rd_kafka_message_t&, void*) override {
    // fetch_add returns the old count, so the failing report is itself counted and later ones
    // return normally.
    if (reports_.fetch_add(1) == 0) throw std::runtime_error("report hook failed");
  }
  int reports() const { return reports_.load(); }

 private:
  // Atomic because the polling thread adds to it while the test thread reads it.
  std::atomic<int> reports_{0};
};

std::unique_ptr<ThreadedProducer> start_producer(std::shared_ptr<ClientContext> context) {
  ClientConfig config(LogLevel::Error);
  config.set_config_entry("test.mock.num.brokers", "1");
  config.set_config_entry("linger.ms", "0");
  auto handle = create_client(RD_KAFKA_PRODUCER, config, RD_KAFKA_EVENT_DR | RD_KAFKA_EVENT_ERROR, context.get());
  EXPECT_TRUE(handle.ok());
  auto producer = ThreadedProducer::start(std::move(handle).value(), std::move(context));
  EXPECT_TRUE(producer.ok());
  return std::move(producer).value();
}

rd_kafka_resp_err_t produce(ThreadedProducer& producer) {
  // With the copy flag librdkafka takes its own copy of the byte and never frees the literal.
  return rd_kafka_producev(producer.handle(), RD_KAFKA_V_TOPIC("t"), RD_KAFKA_V_VALUE(const_cast<char*>("x"), 1),
                           RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
}

TEST(ThreadedProducer, FlushesServeTheQueueOnceThePollingThreadHasFailed) {
  auto context = std::make_shared<FailingContext>();
  auto producer = start_producer(context);
  ASSERT_EQ(produce(*producer), RD_KAFKA_RESP_ERR_NO_ERROR);
  // Waits at most ten seconds, so a thread that keeps polling fails the next check instead of
  // hanging.
  for (auto until = Clock::now() + 10s; producer->polling() && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(producer->polling());
  EXPECT_EQ(context->reports(), 1);

  ASSERT_EQ(produce(*producer), RD_KAFKA_RESP_ERR_NO_ERROR);
  // No thread polls now, so the second report can only arrive through flush itself.
  EXPECT_TRUE(producer->flush(10s).ok());
  EXPECT_EQ(context->reports(), 2);
}

}  // namespace
}  // namespace qavrel::rdkafka
