#include "rdkafka/producer.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "log/log.h"

namespace qavrel::rdkafka {

namespace {
constexpr auto kPollWindow = std::chrono::milliseconds(100);
constexpr auto kDropFlushTimeout = std::chrono::milliseconds(500);
constexpr std::string_view kPoller = "base producer poll";
}  // namespace

ThreadedProducer::ThreadedProducer(HandlePtr handle, std::shared_ptr<ClientContext> context)
    : handle_(std::move(handle)),
      context_(std::move(context)),
      main_queue_(rd_kafka_queue_get_main(handle_.get())),
      stop_(std::make_shared<std::atomic<bool>>(false)) {}

Result<std::unique_ptr<ThreadedProducer>, std::string> ThreadedProducer::start(
    HandlePtr handle, std::shared_ptr<ClientContext> context) {
  std::unique_ptr<ThreadedProducer> producer(new ThreadedProducer(std::move(handle), std::move(context)));
  // Set before the thread runs, which clears it when it ends.
  producer->polling_.store(true, std::memory_order_release);
  try {
    producer->thread_ = std::thread([p = producer.get()] { p->run(); });
  } catch (const std::system_error& e) {
    producer->polling_.store(false, std::memory_order_release);
    return Err(std::string("Failed to start polling thread: ") + e.what());
  }
  return producer;
}

void ThreadedProducer::run() {
  // Linux keeps 15 characters of a thread name: where the whole name is refused, its start is used.
  if (pthread_setname_np(pthread_self(), "producer polling thread") != 0) {
    pthread_setname_np(pthread_self(), "producer pollin");
  }
  QAVREL_LIB_LOG(log::Level::Trace, "qavrel::rdkafka::producer", "Polling thread loop started");
  auto stop = stop_;
  try {
    while (!stop->load(std::memory_order_acquire)) {
      // Rounded up: a wait that ends before the context's deadline would only be repeated.
      auto window = std::chrono::ceil<std::chrono::milliseconds>(context_->poll_window(kPollWindow));
      int ms = static_cast<int>(std::clamp<int64_t>(window.count(), 0, kPollWindow.count()));
      if (EventPtr event{rd_kafka_queue_poll(main_queue_.get(), ms)}) serve_event(event.get(), *context_, kPoller);
      context_->after_poll();
    }
  } catch (const std::exception& e) {
    failure_ = e.what();
  } catch (...) {
    failure_ = "unknown failure";
  }
  // From here on every flush serves the queue itself.
  {
    std::lock_guard lock(stopped_lock_);
    polling_.store(false, std::memory_order_release);
  }
  stopped_.notify_all();
  if (failure_) return;
  QAVREL_LIB_LOG(log::Level::Trace, "qavrel::rdkafka::producer", "Polling thread loop terminated");
}

void ThreadedProducer::poll(std::chrono::nanoseconds timeout) {
  poll_queue(main_queue_.get(), *context_, timeout, kPoller);
}

Result<Unit, KafkaError> ThreadedProducer::flush(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Saturates: converting a huge time-out to the clock's nanoseconds would overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const auto deadline = timeout >= room ? Clock::time_point::max() : now + timeout;
  while (true) {
    rd_kafka_resp_err_t err = rd_kafka_flush(handle_.get(), 0);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return Unit{};
    if (err != RD_KAFKA_RESP_ERR__TIMED_OUT) return Err(KafkaError::flush(err));
    auto now = Clock::now();
    if (now >= deadline) return Err(KafkaError::flush(err));
    auto window = std::min<std::chrono::nanoseconds>(deadline - now, kPollWindow);
    if (polling_.load(std::memory_order_acquire)) {
      // The polling thread serves the reports; librdkafka's own wait ends the moment the last
      // outstanding message is done (and sends at once, whatever "linger.ms" says). Waiting in a
      // poll of our own instead would last the whole window whenever that thread took the report.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(window).count();
      rd_kafka_flush(handle_.get(), static_cast<int>(std::max<int64_t>(ms, 1)));
    } else {
      poll(window);
    }
  }
}

void ThreadedProducer::serve_ready() {
  while (EventPtr event{rd_kafka_queue_poll(main_queue_.get(), 0)}) serve_event(event.get(), *context_, kPoller);
}

ThreadedProducer::~ThreadedProducer() {
  stop_polling();
  rd_kafka_purge(handle_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  if (auto flushed = flush(kDropFlushTimeout); !flushed.ok()) {
    QAVREL_LIB_LOG(log::Level::Warn, "qavrel::rdkafka::producer",
                   "Failed to flush outstanding messages while dropping the producer: {}",
                   flushed.error().long_form());
  }
  main_queue_.reset();
  handle_.reset();
}

void ThreadedProducer::stop_polling() {
  stop_->store(true, std::memory_order_release);
  // Wakes the thread's poll at once, so that the join takes no time. A flush polling beside it
  // could take the wake-up instead: it is repeated until the thread has gone.
  if (thread_.joinable()) {
    while (polling_.load(std::memory_order_acquire)) {
      rd_kafka_queue_yield(main_queue_.get());
      std::unique_lock lock(stopped_lock_);
      stopped_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !polling_.load(std::memory_order_acquire); });
    }
    thread_.join();
  }
  polling_.store(false, std::memory_order_release);
  if (failure_) {
    QAVREL_LIB_LOG(log::Level::Warn, "qavrel::rdkafka::producer", "Failure in polling thread: {}", *failure_);
    failure_.reset();
  }
}

}  // namespace qavrel::rdkafka
