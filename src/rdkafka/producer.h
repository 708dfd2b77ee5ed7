// A librdkafka producer whose main queue a thread of its own serves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "rdkafka/client.h"

namespace qavrel::rdkafka {

class ThreadedProducer {
 public:
  // Takes a created producer handle; `context` must outlive the producer (the handle's opaque).
  // Starts the "producer polling thread", which serves the main queue event by event, each wait
  // at most 100 ms or the context's shorter window, and calls the context's after_poll after
  // each. Fails when the thread cannot be started.
  static Result<std::unique_ptr<ThreadedProducer>, std::string> start(HandlePtr handle,
                                                                      std::shared_ptr<ClientContext> context);

  // Stops and joins the polling thread, purges queued and in-flight messages, flushes for at most
  // 500 ms serving their reports, then destroys the handle.
  ~ThreadedProducer();

  rd_kafka_t* handle() const { return handle_.get(); }

  // Whether the polling thread serves the main queue.
  bool polling() const { return polling_.load(std::memory_order_acquire); }

  // Serves the main queue until `timeout` has passed.
  void poll(std::chrono::nanoseconds timeout);

  // Stops and joins the polling thread (the destructor does too); from then on flushes serve the
  // queue themselves.
  void stop_polling();

  // Serves the events that are in the main queue now, without waiting for more.
  void serve_ready();

  // Ends the polling thread's current wait at once, so that it asks its context for its window
  // again. Any thread; never waits.
  void wake() { rd_kafka_queue_yield(main_queue_.get()); }

  // Waits until librdkafka holds no outstanding message, serving the queue meanwhile; fails with
  // the flush error (-185 when the time-out passes first). A time-out beyond what the clock can
  // count means no deadline.
  Result<Unit, KafkaError> flush(std::chrono::milliseconds timeout);

 private:
  ThreadedProducer(HandlePtr handle, std::shared_ptr<ClientContext> context);
  void run();

  HandlePtr handle_;
  std::shared_ptr<ClientContext> context_;
  QueuePtr main_queue_;
  std::shared_ptr<std::atomic<bool>> stop_;
  // True while the polling thread serves the main queue.
  std::atomic<bool> polling_{false};
  std::mutex stopped_lock_;
  std::condition_variable stopped_;
  std::thread thread_;
  // Set by the polling thread when it ended by a failure; read after it was joined.
  std::optional<std::string> failure_;
};

}  // namespace qavrel::rdkafka
