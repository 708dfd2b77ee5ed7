#include "rdkafka/consumer.h"

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "log/log.h"
#include "rdkafka/partition_list.h"
#include "runtime/asio_runtime.h"

namespace qavrel::rdkafka {

namespace {

constexpr const char* kTarget = "qavrel::rdkafka::consumer";
constexpr std::string_view kPoller = "consumer poll";
constexpr auto kClosePollStep = std::chrono::milliseconds(100);
// A close waits for the group coordinator to answer the leave and the final commit; a broker
// that is gone never answers, and the close would otherwise hold the JavaScript thread (or the
// exit) for good. A close that works takes a fraction of a second.
constexpr auto kCloseBound = std::chrono::milliseconds(3000);
// How much longer than that the releasing thread waits for the close.
constexpr auto kCloseMargin = std::chrono::milliseconds(1000);

using Clock = std::chrono::steady_clock;

// The queue's non-empty callback: runs on whichever librdkafka thread filled the queue, with the
// queue's lock held, so it only wakes.
void queue_non_empty(rd_kafka_t*, void* opaque) { static_cast<WakerRegistry*>(opaque)->wake_all(); }

asio::awaitable<void> periodic_wake(std::weak_ptr<WakerRegistry> registry,
                                    runtime::LatestValueChannel<Unit>::Receiver stop,
                                    std::chrono::milliseconds period) {
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Periodic wake-up task started, every {} ms", period.count());
  for (;;) {
    runtime::ChangeWait stopped = stop.wait_changed();
    if (co_await runtime::wait_until(stopped, runtime::Clock::now() + period)) break;
    auto wakers = registry.lock();
    if (!wakers) break;
    wakers->wake_all();
  }
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Periodic wake-up task ended");
}

// Whether the configured assignors are cooperative ones. librdkafka refuses a mix of eager and
// cooperative assignors, so the configuration alone tells the group's protocol.
bool configured_cooperative(rd_kafka_t* rk) {
  char value[512];
  size_t size = sizeof(value);
  if (rd_kafka_conf_get(rd_kafka_conf(rk), "partition.assignment.strategy", value, &size) != RD_KAFKA_CONF_OK) {
    return false;
  }
  return std::string_view(value).find("cooperative") != std::string_view::npos;
}

void handle_rebalance(rd_kafka_t* rk, rd_kafka_event_t* event, ConsumerContext& context,
                      std::optional<bool> cooperative_known) {
  const rd_kafka_resp_err_t code = rd_kafka_event_error(event);
  const rd_kafka_topic_partition_list_t* list = rd_kafka_event_topic_partition_list(event);
  if (!list) throw std::logic_error("rebalance event without a partition list");
  Rebalance rebalance{code == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS ? Rebalance::Kind::Assign : Rebalance::Kind::Revoke,
                      list};
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Running pre-rebalance with {}", rebalance.debug_text());
  context.pre_rebalance(rk, rebalance);
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Running rebalance with {}", rebalance.debug_text());
  bool cooperative;
  const bool closing = cooperative_known.has_value();
  if (closing) {
    cooperative = *cooperative_known;
  } else {
    const char* protocol = rd_kafka_rebalance_protocol(rk);
    cooperative = protocol && std::string_view(protocol) == "COOPERATIVE";
  }
  // librdkafka takes a non-const list but does not change it.
  auto* mutable_list = const_cast<rd_kafka_topic_partition_list_t*>(list);
  // A closing group answers no assignment request (librdkafka would wait for that answer for
  // ever): an assignment that reaches the close, or any rebalance queued behind its end, is not
  // carried out. The revoke that the close itself asks for is.
  const bool skip = closing && (rebalance.kind == Rebalance::Kind::Assign || rd_kafka_consumer_closed(rk) == 1);
  if (skip) {
    QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Closing: the assignment is left as it is");
  } else if (cooperative) {
    rd_kafka_error_t* error = rebalance.kind == Rebalance::Kind::Assign
                                  ? rd_kafka_incremental_assign(rk, mutable_list)
                                  : rd_kafka_incremental_unassign(rk, mutable_list);
    if (error) rd_kafka_error_destroy(error);
  } else {
    (void)rd_kafka_assign(rk, rebalance.kind == Rebalance::Kind::Assign ? mutable_list : nullptr);
  }
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Running post-rebalance with {}", rebalance.debug_text());
  context.post_rebalance(rk, rebalance);
}

void handle_commit(rd_kafka_t* rk, rd_kafka_event_t* event, ConsumerContext& context) {
  const rd_kafka_resp_err_t code = rd_kafka_event_error(event);
  std::optional<KafkaError> error;
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) error = KafkaError::consumer_commit(code);
  const rd_kafka_topic_partition_list_t* list = rd_kafka_event_topic_partition_list(event);
  TopicPartitionListPtr empty;
  if (!list) {
    empty.reset(rd_kafka_topic_partition_list_new(5));
    list = empty.get();
  }
  context.commit_callback(rk, error, list);
}

KafkaError error_event_failure(rd_kafka_event_t* event) {
  const rd_kafka_resp_err_t code = rd_kafka_event_error(event);
  if (code == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
    int32_t partition = -1;
    if (rd_kafka_topic_partition_t* tp = rd_kafka_event_topic_partition(event)) {
      partition = tp->partition;
      rd_kafka_topic_partition_destroy(tp);
    }
    return KafkaError::partition_eof(partition);
  }
  if (rd_kafka_event_error_is_fatal(event)) return KafkaError::message_consumption_fatal(code);
  return KafkaError::message_consumption(code);
}

}  // namespace

std::string Rebalance::debug_text() const {
  return fmt::format("{}({})", kind == Kind::Assign ? "Assign" : "Revoke", partition_list_debug_text(list));
}

void ConsumerContext::on_statistics(const Statistics& statistics) {
  QAVREL_LIB_LOG(log::Level::Info, kTarget, "Client stats: {}", statistics.debug_text());
}

namespace {

PollOutcome poll_queue(rd_kafka_t* rk, rd_kafka_queue_t* queue, ConsumerContext& context,
                       std::chrono::milliseconds timeout, std::optional<bool> cooperative, bool leave_rebalance) {
  // A poll without a wait (every receive's) needs no clock.
  const auto start = timeout.count() > 0 ? Clock::now() : Clock::time_point();
  auto wait = timeout;
  // The time left of the time-out, or nothing when it has run out.
  auto time_left = [&]() -> std::optional<std::chrono::milliseconds> {
    if (timeout.count() <= 0) return std::nullopt;
    auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left.count() <= 0) return std::nullopt;
    return left;
  };
  for (;;) {
    EventPtr event(rd_kafka_queue_poll(queue, static_cast<int>(std::max<int64_t>(wait.count(), 0))));
    if (!event) {
      auto left = time_left();
      if (!left) return PollNothing{};
      wait = *left;
      continue;
    }
    switch (rd_kafka_event_type(event.get())) {
      case RD_KAFKA_EVENT_LOG:
      case RD_KAFKA_EVENT_STATS:
      case RD_KAFKA_EVENT_OAUTHBEARER_TOKEN_REFRESH: {
        serve_event(event.get(), context, kPoller);
        event.reset();
        auto left = time_left();
        if (!left) return PollServed{};
        wait = *left;
        continue;
      }
      case RD_KAFKA_EVENT_ERROR: {
        serve_event(event.get(), context, kPoller);
        if (rd_kafka_event_error(event.get()) == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
        return error_event_failure(event.get());
      }
      case RD_KAFKA_EVENT_FETCH: {
        const rd_kafka_message_t* message = rd_kafka_event_message_next(event.get());
        if (!message) continue;
        if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) return ConsumedMessage(std::move(event), message);
        if (message->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) return KafkaError::partition_eof(message->partition);
        return KafkaError::message_consumption(message->err);
      }
      case RD_KAFKA_EVENT_REBALANCE:
        if (leave_rebalance) return PollRebalance{std::move(event)};
        handle_rebalance(rk, event.get(), context, cooperative);
        return PollServed{};
      case RD_KAFKA_EVENT_OFFSET_COMMIT:
        handle_commit(rk, event.get(), context);
        return PollServed{};
      default:
        serve_event(event.get(), context, kPoller);
        continue;
    }
  }
}

}  // namespace

PollOutcome poll_consumer_queue(rd_kafka_t* rk, rd_kafka_queue_t* queue, ConsumerContext& context,
                                std::chrono::milliseconds timeout, std::optional<bool> cooperative) {
  return poll_queue(rk, queue, context, timeout, cooperative, false);
}

PollOutcome poll_consumer_queue_now(rd_kafka_t* rk, rd_kafka_queue_t* queue, ConsumerContext& context) {
  return poll_queue(rk, queue, context, std::chrono::milliseconds(0), std::nullopt, true);
}

void serve_rebalance(rd_kafka_t* rk, rd_kafka_event_t* event, ConsumerContext& context) {
  handle_rebalance(rk, event, context, std::nullopt);
}

// ---- WakerRegistry -----------------------------------------------------------------------------

uint64_t WakerRegistry::new_slot() {
  std::lock_guard lock(mutex_);
  return next_slot_++;
}

void WakerRegistry::store(uint64_t slot, const runtime::Waker& waker) {
  std::lock_guard lock(mutex_);
  for (auto& [s, w] : wakers_) {
    if (s == slot) {
      w = waker;
      return;
    }
  }
  wakers_.emplace_back(slot, waker);
}

void WakerRegistry::remove(uint64_t slot) {
  std::lock_guard lock(mutex_);
  for (auto it = wakers_.begin(); it != wakers_.end(); ++it) {
    if (it->first == slot) {
      wakers_.erase(it);
      return;
    }
  }
}

void WakerRegistry::wake_all() {
  std::vector<std::pair<uint64_t, runtime::Waker>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(wakers_);
  }
  for (auto& [slot, waker] : woken) waker.wake();
}

// ---- StreamingConsumer -------------------------------------------------------------------------

Result<std::shared_ptr<StreamingConsumer>, KafkaError> StreamingConsumer::create(
    const ClientConfig& config, int events_mask, std::shared_ptr<ConsumerContext> context) {
  auto made = configuration_from(config);
  if (!made.ok()) return Err(std::move(made).error());
  ConfPtr conf = std::move(made).value();
  char errstr[512];
  // Read back before the client exists: librdkafka owns the configuration from rd_kafka_new on.
  size_t size = 0;
  uint64_t poll_interval_ms = 0;
  {
    constexpr const char* kName = "max.poll.interval.ms";
    if (rd_kafka_conf_get(conf.get(), kName, nullptr, &size) != RD_KAFKA_CONF_OK || size == 0) {
      return Err(KafkaError::client_configuration("Failed to read the property back", kName, ""));
    }
    std::string text(size, '\0');
    if (rd_kafka_conf_get(conf.get(), kName, text.data(), &size) != RD_KAFKA_CONF_OK) {
      return Err(KafkaError::client_configuration("Failed to read the property back", kName, ""));
    }
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), poll_interval_ms);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Err(KafkaError::client_configuration("Failed to parse the property", kName, text));
    }
  }
  rd_kafka_conf_set_events(conf.get(), events_mask);
  // librdkafka queues the result of a commit only when a commit callback is set; served through
  // the event interface it then arrives as an offset commit event and the callback is not called.
  if (events_mask & RD_KAFKA_EVENT_OFFSET_COMMIT) {
    rd_kafka_conf_set_offset_commit_cb(conf.get(),
                                       [](rd_kafka_t*, rd_kafka_resp_err_t, rd_kafka_topic_partition_list_t*, void*) {});
  }
  rd_kafka_conf_set_opaque(conf.get(), context.get());
  if (rd_kafka_conf_set(conf.get(), "log.queue", "true", errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    return Err(KafkaError::client_configuration(errstr, "log.queue", "true"));
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr);
  if (!rk) return Err(KafkaError::client_creation(errstr));
  conf.release();  // rd_kafka_new owns the configuration from here on
  std::shared_ptr<StreamingConsumer> consumer(new StreamingConsumer());
  consumer->context_ = std::move(context);
  consumer->handle_.reset(rk);
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Created consumer handle {}", static_cast<const void*>(rk));
  {
    QueuePtr main_queue(rd_kafka_queue_get_main(rk));
    if (rd_kafka_resp_err_t err = rd_kafka_set_log_queue(rk, main_queue.get()); err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      consumer->destroy_unclosed();
      return Err(KafkaError::global(err));
    }
  }
  rd_kafka_set_log_level(rk, static_cast<int>(config.log_level));
  rd_kafka_poll_set_consumer(rk);
  consumer->queue_.reset(rd_kafka_queue_get_consumer(rk));
  if (!consumer->queue_) {
    consumer->destroy_unclosed();
    return Err(KafkaError::client_creation("Failed to get the consumer queue"));
  }
  consumer->wakers_ = std::make_shared<WakerRegistry>();
  rd_kafka_queue_cb_event_enable(consumer->queue_.get(), queue_non_empty, consumer->wakers_.get());
  consumer->wake_period_ = std::chrono::milliseconds(std::max<uint64_t>(poll_interval_ms / 2, 1));
  auto [stop_sender, stop_receiver] = runtime::LatestValueChannel<Unit>::create();
  consumer->stop_trigger_.emplace(std::move(stop_sender));
  runtime::co_spawn_task(periodic_wake(consumer->wakers_, std::move(stop_receiver), consumer->wake_period_),
                         [](std::string_view failure) {
                           QAVREL_LIB_LOG(log::Level::Error, kTarget, "Periodic wake-up task failed: {}", failure);
                         });
  return consumer;
}

std::chrono::milliseconds StreamingConsumer::close_bound() { return kCloseBound; }

void StreamingConsumer::destroy_unclosed() {
  queue_.reset();
  if (handle_) rd_kafka_destroy_flags(handle_.release(), RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
}

namespace {

// What a close needs, owned by the close itself: the caller may stop waiting for it.
struct Closing {
  HandlePtr handle;
  QueuePtr queue;
  std::shared_ptr<ConsumerContext> context;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;

  void run();
  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_all();
  }
};

void Closing::run() {
  rd_kafka_t* rk = handle.get();
  const auto started = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Closing consumer {}", static_cast<const void*>(rk));
  bool closed = false;
  // librdkafka answers the protocol query through the group's own queue, which a closing group
  // may no longer serve (the query then waits for ever): the close takes it from the settings.
  const bool cooperative = configured_cooperative(rk);
  if (rd_kafka_error_t* error = rd_kafka_consumer_close_queue(rk, queue.get())) {
    QAVREL_LIB_LOG(log::Level::Error, kTarget, "Failed to close the consumer: {}", rd_kafka_error_string(error));
    rd_kafka_error_destroy(error);
  } else {
    const auto deadline = Clock::now() + kCloseBound;
    while (!(closed = rd_kafka_consumer_closed(rk) == 1)) {
      if (Clock::now() >= deadline) {
        QAVREL_LIB_LOG(log::Level::Warn, kTarget,
                       "The consumer did not close within {} ms; destroying it without waiting any longer",
                       kCloseBound.count());
        break;
      }
      // Messages and consumer errors that arrive meanwhile are dropped with the outcome.
      (void)poll_consumer_queue(rk, queue.get(), *context, kClosePollStep, cooperative);
    }
  }
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Consumer close ended after {} ms (closed: {})", elapsed_ms(), closed);
  queue.reset();
  if (closed) {
    rd_kafka_destroy(handle.release());
    QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Consumer destroyed after {} ms", elapsed_ms());
    return;
  }
  // Even without the close, librdkafka's destroy waits for the group's coordinator as long as the
  // session lasts (45 s by default) when that broker is gone: the caller does not wait for it.
  finish();
  rd_kafka_destroy_flags(handle.release(), RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Consumer destroyed after {} ms", elapsed_ms());
}

}  // namespace

void StreamingConsumer::close() {
  // From here on nothing wakes receives: the registry goes with this object.
  rd_kafka_queue_cb_event_enable(queue_.get(), nullptr, nullptr);
  auto closing = std::make_shared<Closing>();
  closing->handle = std::move(handle_);
  closing->queue = std::move(queue_);
  closing->context = context_;
  // The close runs where a librdkafka call that never returns cannot hold the caller (the
  // JavaScript thread) for ever: the caller waits for it, as long as the close's own bound and a
  // margin, and then leaves it to finish, or not, on its own.
  auto run = [closing] {
    try {
      closing->run();
    } catch (...) {
      QAVREL_LIB_LOG(log::Level::Error, kTarget, "Failure while closing the consumer");
    }
    closing->finish();
  };
  if (runtime::runtime_running()) {
    runtime::spawn_blocking(run, nullptr);
  } else {
    std::thread(run).detach();
  }
  std::unique_lock lock(closing->mutex);
  if (!closing->done_cv.wait_for(lock, kCloseBound + kCloseMargin, [&] { return closing->done; })) {
    QAVREL_LIB_LOG(log::Level::Warn, kTarget,
                   "The consumer's close is stuck in librdkafka; it is left to end in the background");
  }
}

StreamingConsumer::~StreamingConsumer() {
  if (handle_ && queue_) close();
  destroy_unclosed();
  stop_trigger_.reset();
  wakers_.reset();
  context_.reset();
}

// ---- Receive -------------------------------------------------------------------------------------

StreamingConsumer::Receive::Receive(const StreamingConsumer& consumer) : consumer_(consumer), slot_(0) {}

StreamingConsumer::Receive::~Receive() {
  if (stored_) consumer_.wakers_->remove(slot_);
}

std::optional<Result<ConsumedMessage, KafkaError>> StreamingConsumer::Receive::poll(const runtime::Waker& waker) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    PollOutcome outcome =
        poll_consumer_queue(consumer_.handle(), consumer_.queue(), *consumer_.context_, std::chrono::milliseconds(0));
    if (auto* message = std::get_if<ConsumedMessage>(&outcome)) {
      if (stored_) consumer_.wakers_->remove(slot_);
      stored_ = false;
      return Result<ConsumedMessage, KafkaError>(std::move(*message));
    }
    if (auto* error = std::get_if<KafkaError>(&outcome)) {
      if (stored_) consumer_.wakers_->remove(slot_);
      stored_ = false;
      return Result<ConsumedMessage, KafkaError>(Err(std::move(*error)));
    }
    if (std::holds_alternative<PollServed>(outcome)) {
      // Something was served: poll again at the task's next turn, after other work ran.
      waker.wake();
      return std::nullopt;
    }
    if (attempt == 0) {
      // Empty: register first, then look once more, so that a message that came in between
      // (whose non-empty callback found no waker yet) is not missed. The slot is taken on the
      // first sleep: most receives of a busy consumer never sleep.
      if (slot_ == 0) slot_ = consumer_.wakers_->new_slot();
      consumer_.wakers_->store(slot_, waker);
      stored_ = true;
    }
  }
  // A poll without a wait may serve one of librdkafka's internal operations (or drop an outdated
  // one) and return nothing while more wait behind it. The non-empty callback only comes when
  // the queue was empty, so sleeping now could miss those until the next wake-up.
  if (rd_kafka_queue_length(consumer_.queue()) > 0) waker.wake();
  return std::nullopt;
}

}  // namespace qavrel::rdkafka
