#include "rdkafka/consumer.h"

#include <fmt/format.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "rdkafka/partition_list.h"
#include "runtime/asio_runtime.h"
#include "runtime/exit_wait.h"

namespace qavrel::rdkafka {

namespace {

constexpr const char* kTarget = "qavrel::rdkafka::consumer";
constexpr std::string_view kPoller = "consumer poll";
constexpr auto kClosePollStep = std::chrono::milliseconds(100);
// The most fetched messages one pop takes.
constexpr size_t kMaxPop = 1024;
// What process exit waits for a close beyond its bound: the last poll step and the TRACE lines.
constexpr auto kCloseExitMargin = std::chrono::milliseconds(500);

using Clock = std::chrono::steady_clock;

// The queue's non-empty callback: runs on whichever librdkafka thread filled the queue, with the
// queue's lock held, so it only wakes.
void queue_non_empty(rd_kafka_t*, void* opaque) { static_cast<WakerRegistry*>(opaque)->wake_all(); }

// The same for a partition's own queue, which fills only while it is not forwarded.
void partition_non_empty(rd_kafka_t*, void* opaque) { static_cast<WakerRegistry*>(opaque)->partition_filled(); }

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

void handle_rebalance(rd_kafka_t* rk, rd_kafka_event_t* event, ConsumerContext& context, FetchedQueue* fetched) {
  const rd_kafka_resp_err_t code = rd_kafka_event_error(event);
  const rd_kafka_topic_partition_list_t* list = rd_kafka_event_topic_partition_list(event);
  if (!list) throw std::logic_error("rebalance event without a partition list");
  Rebalance rebalance{code == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS ? Rebalance::Kind::Assign : Rebalance::Kind::Revoke,
                      list};
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Running pre-rebalance with {}", rebalance.debug_text());
  context.pre_rebalance(rk, rebalance);
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Running rebalance with {}", rebalance.debug_text());
  // While the group closes, librdkafka answers these calls too: an assignment then counts as an
  // unassignment, and once the group is gone the protocol reads as none.
  const char* protocol = rd_kafka_rebalance_protocol(rk);
  const bool cooperative = protocol && std::string_view(protocol) == "COOPERATIVE";
  // librdkafka takes a non-const list but does not change it.
  auto* mutable_list = const_cast<rd_kafka_topic_partition_list_t*>(list);
  const bool assign = rebalance.kind == Rebalance::Kind::Assign;
  // Forwarded before librdkafka starts fetching them, so that their messages come to the fetched
  // queue from the first.
  if (fetched && assign) fetched->forward(rk, list, !cooperative);
  if (cooperative) {
    rd_kafka_error_t* error =
        assign ? rd_kafka_incremental_assign(rk, mutable_list) : rd_kafka_incremental_unassign(rk, mutable_list);
    if (error) rd_kafka_error_destroy(error);
  } else {
    (void)rd_kafka_assign(rk, assign ? mutable_list : nullptr);
  }
  if (fetched && !assign) fetched->forget(cooperative ? list : nullptr);
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Running post-rebalance with {}", rebalance.debug_text());
  context.post_rebalance(rk, rebalance);
}

void handle_commit(rd_kafka_t* rk, rd_kafka_event_t* event, ConsumerContext& context) {
  rd_kafka_resp_err_t code = rd_kafka_event_error(event);
  const rd_kafka_topic_partition_list_t* list = rd_kafka_event_topic_partition_list(event);
  TopicPartitionListPtr empty;
  if (!list) {
    empty.reset(rd_kafka_topic_partition_list_new(5));
    list = empty.get();
  }
  // librdkafka raises a partition's failure to the whole commit; should one come alone, it
  // still counts.
  for (int i = 0; code == RD_KAFKA_RESP_ERR_NO_ERROR && i < list->cnt; ++i) code = list->elems[i].err;
  std::optional<KafkaError> error;
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) error = KafkaError::consumer_commit(code);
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

// What a poll does with a rebalance and with a fetched message.
enum class PollMode {
  Serve,
  // A rebalance comes back unserved (for a thread that must not wait).
  LeaveRebalance,
  // Fetched messages are left untaken: taking one from its event stores its offset, which the
  // close's final commit would then commit for a message that nobody received.
  LeaveMessages,
};

// Serves the consumer queue for up to `timeout`: returns the next message or consumer error,
// nothing when no event came in time, or "served" once a rebalance or commit event was handled
// (or time ran out after a log, statistics or token-refresh event). A rebalance forwards the
// partitions it assigns to `fetched` (when given).
PollOutcome poll_queue(rd_kafka_t* rk, rd_kafka_queue_t* queue, ConsumerContext& context,
                       std::chrono::milliseconds timeout, PollMode mode, FetchedQueue* fetched) {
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
        if (mode == PollMode::LeaveMessages) continue;
        const rd_kafka_message_t* message = rd_kafka_event_message_next(event.get());
        if (!message) continue;
        if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) return ConsumedMessage(std::move(event), message);
        if (message->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) return KafkaError::partition_eof(message->partition);
        return KafkaError::message_consumption(message->err);
      }
      case RD_KAFKA_EVENT_REBALANCE:
        if (mode == PollMode::LeaveRebalance) return PollRebalance{std::move(event)};
        handle_rebalance(rk, event.get(), context, fetched);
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

void serve_rebalance(rd_kafka_t* rk, rd_kafka_event_t* event, ConsumerContext& context, FetchedQueue* fetched) {
  handle_rebalance(rk, event, context, fetched);
}

// ---- FetchedQueue --------------------------------------------------------------------------------

FetchedQueue::FetchedQueue(rd_kafka_t* rk, WakerRegistry* wakers) : queue_(rd_kafka_queue_new(rk)), wakers_(wakers) {
  if (queue_) rd_kafka_queue_cb_event_enable(queue_.get(), queue_non_empty, wakers_);
}

FetchedQueue::~FetchedQueue() {
  if (queue_) rd_kafka_queue_cb_event_enable(queue_.get(), nullptr, nullptr);
}

void FetchedQueue::forward(rd_kafka_t* rk, const rd_kafka_topic_partition_list_t* partitions, bool replace) {
  std::lock_guard lock(mutex_);
  if (replace) partitions_.clear();
  if (!partitions || !queue_) return;
  for (int i = 0; i < partitions->cnt; ++i) {
    const rd_kafka_topic_partition_t& tp = partitions->elems[i];
    QueuePtr partition(rd_kafka_queue_get_partition(rk, tp.topic, tp.partition));
    if (!partition) continue;
    // Should librdkafka leave the partition's queue unforwarded (see rescue), its messages still
    // wake the receives, which then forward it again.
    rd_kafka_queue_cb_event_enable(partition.get(), partition_non_empty, wakers_);
    rd_kafka_queue_forward(partition.get(), queue_.get());
    const std::pair<std::string, int32_t> key(tp.topic, tp.partition);
    if (std::find(partitions_.begin(), partitions_.end(), key) == partitions_.end()) partitions_.push_back(key);
  }
}

void FetchedQueue::forget(const rd_kafka_topic_partition_list_t* partitions) {
  std::lock_guard lock(mutex_);
  if (!partitions) {
    partitions_.clear();
    return;
  }
  for (int i = 0; i < partitions->cnt; ++i) {
    const std::pair<std::string, int32_t> key(partitions->elems[i].topic, partitions->elems[i].partition);
    partitions_.erase(std::remove(partitions_.begin(), partitions_.end(), key), partitions_.end());
  }
}

void FetchedQueue::rescue(rd_kafka_t* rk) {
  if (!wakers_->take_partition_filled()) return;
  std::lock_guard lock(mutex_);
  for (const auto& [topic, number] : partitions_) {
    QueuePtr partition(rd_kafka_queue_get_partition(rk, topic.c_str(), number));
    if (!partition || rd_kafka_queue_length(partition.get()) == 0) continue;
    QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Forwarding the queue of {} [{}] again", topic, number);
    rd_kafka_queue_forward(partition.get(), queue_.get());
  }
}

size_t FetchedQueue::pop(size_t max, std::vector<ConsumedMessage>& messages, std::vector<KafkaError>& errors) {
  if (!queue_ || max == 0) return 0;
  // A batch of any size is taken in pops of a bounded size.
  max = std::min(max, kMaxPop);
  rd_kafka_message_t* batch[kMaxPop];
  const ssize_t n = rd_kafka_consume_batch_queue(queue_.get(), 0, batch, max);
  if (n <= 0) return 0;
  for (ssize_t i = 0; i < n; ++i) {
    MessagePtr message(batch[i]);
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      messages.emplace_back(std::move(message));
    } else if (message->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      errors.push_back(KafkaError::partition_eof(message->partition));
    } else {
      errors.push_back(KafkaError::message_consumption(message->err));
    }
  }
  return static_cast<size_t>(n);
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

namespace {

// A property librdkafka holds as a whole number, as it reads it back.
std::optional<uint64_t> read_back_unsigned(const rd_kafka_conf_t* conf, const char* name) {
  char text[64];
  size_t size = sizeof(text);
  if (rd_kafka_conf_get(conf, name, text, &size) != RD_KAFKA_CONF_OK) return std::nullopt;
  const std::string_view digits(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace {

// Every consumer not yet destroyed, for the exit. Never destroyed itself: the exit uses it.
struct LiveConsumers {
  std::mutex mutex;
  std::unordered_map<const StreamingConsumer*, std::weak_ptr<StreamingConsumer>> consumers;
};

LiveConsumers& live_consumers() {
  static LiveConsumers* const live = new LiveConsumers;
  return *live;
}

}  // namespace

struct StreamingConsumer::CloseState {
  enum class Stage { Open, Closing, Ended };
  std::mutex mutex;
  std::condition_variable ended;
  Stage stage = Stage::Open;
  bool closed = false;
};

Result<std::shared_ptr<StreamingConsumer>, KafkaError> StreamingConsumer::create(
    const ClientConfig& config, int events_mask, std::shared_ptr<ConsumerContext> context) {
  HandlePtr handle = QAVREL_TRY(create_client(RD_KAFKA_CONSUMER, config, events_mask, context.get()));
  rd_kafka_t* rk = handle.get();
  const rd_kafka_conf_t* conf = rd_kafka_conf(rk);
  const std::optional<uint64_t> poll_interval_ms = read_back_unsigned(conf, "max.poll.interval.ms");
  const std::optional<uint64_t> session_timeout_ms = read_back_unsigned(conf, "session.timeout.ms");
  std::shared_ptr<StreamingConsumer> consumer(new StreamingConsumer());
  consumer->context_ = std::move(context);
  consumer->handle_ = std::move(handle);
  consumer->close_state_ = std::make_shared<CloseState>();
  // Nothing of this consumer has joined a group yet: a failure from here on needs no close.
  auto fail = [&](KafkaError error) -> Result<std::shared_ptr<StreamingConsumer>, KafkaError> {
    consumer->close_state_->stage = CloseState::Stage::Ended;
    return Err(std::move(error));
  };
  if (!poll_interval_ms) {
    return fail(KafkaError::client_configuration("Failed to read the property back", "max.poll.interval.ms", ""));
  }
  if (!session_timeout_ms) {
    return fail(KafkaError::client_configuration("Failed to read the property back", "session.timeout.ms", ""));
  }
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Created consumer handle {}", static_cast<const void*>(rk));
  rd_kafka_poll_set_consumer(rk);
  consumer->queue_.reset(rd_kafka_queue_get_consumer(rk));
  if (!consumer->queue_) return fail(KafkaError::client_creation("Failed to get the consumer queue"));
  consumer->wakers_ = std::make_shared<WakerRegistry>();
  consumer->poll_gate_ = std::make_shared<PollGate>();
  rd_kafka_queue_cb_event_enable(consumer->queue_.get(), queue_non_empty, consumer->wakers_.get());
  consumer->fetched_ = std::make_shared<FetchedQueue>(rk, consumer->wakers_.get());
  if (!consumer->fetched_->get()) return fail(KafkaError::client_creation("Failed to create the queue of fetched messages"));
  consumer->wake_period_ = std::chrono::milliseconds(std::max<uint64_t>(*poll_interval_ms / 2, 1));
  consumer->close_bound_ = std::chrono::milliseconds(*session_timeout_ms);
  auto [stop_sender, stop_receiver] = runtime::LatestValueChannel<Unit>::create();
  consumer->stop_trigger_.emplace(std::move(stop_sender));
  runtime::co_spawn_task(periodic_wake(consumer->wakers_, std::move(stop_receiver), consumer->wake_period_),
                         [](std::string_view failure) {
                           QAVREL_LIB_LOG(log::Level::Error, kTarget, "Periodic wake-up task failed: {}", failure);
                         });
  {
    LiveConsumers& live = live_consumers();
    std::lock_guard lock(live.mutex);
    live.consumers.emplace(consumer.get(), consumer);
  }
  runtime::add_exit_step(close_unreleased_at_exit);
  return consumer;
}

namespace {

// librdkafka's close on `queue`, served until librdkafka reports the consumer closed or `bound`
// has passed. Whether it closed.
bool run_close(rd_kafka_t* rk, rd_kafka_queue_t* queue, ConsumerContext& context, FetchedQueue* fetched,
               std::chrono::milliseconds bound) {
  const auto started = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Closing consumer {}", static_cast<const void*>(rk));
  bool closed = false;
  if (rd_kafka_error_t* error = rd_kafka_consumer_close_queue(rk, queue)) {
    QAVREL_LIB_LOG(log::Level::Error, kTarget, "Failed to close the consumer: {}", rd_kafka_error_string(error));
    rd_kafka_error_destroy(error);
    return rd_kafka_consumer_closed(rk) == 1;
  }
  const auto deadline = started + bound;
  while (!(closed = rd_kafka_consumer_closed(rk) == 1)) {
    if (Clock::now() >= deadline) {
      QAVREL_LIB_LOG(log::Level::Warn, kTarget,
                     "The consumer did not close within {} ms (session.timeout.ms); it is given up on",
                     bound.count());
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Messages that arrive meanwhile stay where they are (the close purges them with the
    // assignment) and consumer errors are dropped with the outcome.
    (void)poll_queue(rk, queue, context, std::clamp(left, std::chrono::milliseconds(1), kClosePollStep),
                     PollMode::LeaveMessages, fetched);
  }
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Consumer close ended after {} ms (closed: {})", elapsed_ms(), closed);
  return closed;
}

// The handle goes once its close has ended: after a close that finished librdkafka only stops
// its threads; after one that was given up on, it is not asked to close again.
void destroy_handle(HandlePtr handle, bool closed) {
  rd_kafka_t* rk = handle.release();
  if (!rk) return;
  const auto started = Clock::now();
  rd_kafka_destroy_flags(rk, closed ? 0 : RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  QAVREL_LIB_LOG(log::Level::Trace, kTarget, "Consumer destroyed after {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

}  // namespace

// Receives poll while no close has begun; a close waits for the polls under way, then shuts
// the gate for good. Polls never wait, so neither does the close for long.
struct StreamingConsumer::PollGate {
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
  bool shut = false;

  bool enter() {
    std::lock_guard lock(mutex);
    if (shut) return false;
    ++active;
    return true;
  }
  void leave() {
    bool last;
    {
      std::lock_guard lock(mutex);
      last = --active == 0 && shut;
    }
    if (last) idle.notify_all();
  }
  void shut_and_wait() {
    std::unique_lock lock(mutex);
    shut = true;
    idle.wait(lock, [&] { return active == 0; });
  }
};

namespace {

// The consumer queue without a wait, then, when it had nothing, the fetched messages; once more
// after a rescue when those are empty too. With the gate entered.
PollOutcome take_ready(rd_kafka_t* rk, rd_kafka_queue_t* queue, ConsumerContext& context, FetchedQueue& fetched,
                       PollMode mode, size_t max, std::vector<ConsumedMessage>& messages,
                       std::vector<KafkaError>& errors) {
  PollOutcome outcome = poll_queue(rk, queue, context, std::chrono::milliseconds(0), mode, &fetched);
  if (!std::holds_alternative<PollNothing>(outcome)) return outcome;
  if (fetched.pop(max, messages, errors) == 0) {
    fetched.rescue(rk);
    (void)fetched.pop(max, messages, errors);
  }
  return PollNothing{};
}

}  // namespace

PollOutcome StreamingConsumer::take_now(size_t max, std::vector<ConsumedMessage>& messages,
                                        std::vector<KafkaError>& errors) {
  if (!poll_gate_->enter()) return PollNothing{};
  PollOutcome outcome =
      take_ready(handle_.get(), queue_.get(), *context_, *fetched_, PollMode::LeaveRebalance, max, messages, errors);
  poll_gate_->leave();
  return outcome;
}

bool StreamingConsumer::close() {
  CloseState& state = *close_state_;
  {
    std::unique_lock lock(state.mutex);
    if (state.stage == CloseState::Stage::Ended) return state.closed;
    if (state.stage == CloseState::Stage::Closing) {
      state.ended.wait(lock, [&] { return state.stage == CloseState::Stage::Ended; });
      return state.closed;
    }
    state.stage = CloseState::Stage::Closing;
  }
  runtime::ExitWait exit_wait(Clock::now() + close_bound_ + kCloseExitMargin);
  poll_gate_->shut_and_wait();
  bool closed = false;
  try {
    closed = run_close(handle_.get(), queue_.get(), *context_, fetched_.get(), close_bound_);
  } catch (...) {
    QAVREL_LIB_LOG(log::Level::Error, kTarget, "Failure while closing the consumer");
  }
  {
    std::lock_guard lock(state.mutex);
    state.stage = CloseState::Stage::Ended;
    state.closed = closed;
  }
  state.ended.notify_all();
  return closed;
}

void StreamingConsumer::close_unreleased_at_exit() {
  std::vector<std::shared_ptr<StreamingConsumer>> unreleased;
  {
    LiveConsumers& live = live_consumers();
    std::lock_guard lock(live.mutex);
    for (auto& [raw, weak] : live.consumers) {
      if (auto consumer = weak.lock()) unreleased.push_back(std::move(consumer));
    }
  }
  for (auto& consumer : unreleased) {
    // Held by its owner and by this list alone: no receive, commit or close of it is under way,
    // and none can start any more (the runtime is gone).
    if (consumer.use_count() != 2 || !consumer->handle_) continue;
    auto exit_wait =
        std::make_shared<runtime::ExitWait>(Clock::now() + consumer->close_bound_ + kCloseExitMargin);
    runtime::spawn_blocking_always([consumer, exit_wait] {
      const bool closed = consumer->close();
      rd_kafka_queue_cb_event_enable(consumer->queue_.get(), nullptr, nullptr);
      consumer->queue_.reset();
      consumer->fetched_.reset();
      destroy_handle(std::move(consumer->handle_), closed);
    });
  }
}

StreamingConsumer::~StreamingConsumer() {
  {
    LiveConsumers& live = live_consumers();
    std::lock_guard lock(live.mutex);
    live.consumers.erase(this);
  }
  // From here on nothing wakes receives. The partitions' queues may still call the registry until
  // the handle is gone, so the registry goes with the handle.
  if (queue_) rd_kafka_queue_cb_event_enable(queue_.get(), nullptr, nullptr);
  stop_trigger_.reset();
  if (!handle_) return;
  bool ended;
  bool closed;
  {
    std::lock_guard lock(close_state_->mutex);
    ended = close_state_->stage == CloseState::Stage::Ended;
    closed = close_state_->closed;
  }
  if (ended) {
    // Nothing to wait for but librdkafka's own threads; that, too, happens away from here.
    queue_.reset();
    fetched_.reset();
    auto handle = std::make_shared<HandlePtr>(std::move(handle_));
    auto context = std::move(context_);
    runtime::spawn_blocking_always(
        [handle, context, closed, wakers = wakers_] { destroy_handle(std::move(*handle), closed); });
    return;
  }
  // The close owns what it needs: the handle, the queue, the context whose hooks publish the
  // close's events. The caller (a finaliser on the JavaScript thread, or whichever thread let go
  // last) does not wait for it.
  struct Closing {
    HandlePtr handle;
    QueuePtr queue;
    std::shared_ptr<FetchedQueue> fetched;
    std::shared_ptr<WakerRegistry> wakers;
    std::shared_ptr<ConsumerContext> context;
    std::chrono::milliseconds bound;
    std::optional<runtime::ExitWait> exit_wait;
  };
  auto closing = std::make_shared<Closing>();
  closing->exit_wait.emplace(Clock::now() + close_bound_ + kCloseExitMargin);
  closing->handle = std::move(handle_);
  closing->queue = std::move(queue_);
  closing->fetched = std::move(fetched_);
  closing->wakers = wakers_;
  closing->context = std::move(context_);
  closing->bound = close_bound_;
  runtime::spawn_blocking_always([closing] {
    bool closed = false;
    try {
      closed = run_close(closing->handle.get(), closing->queue.get(), *closing->context, closing->fetched.get(),
                         closing->bound);
    } catch (...) {
      QAVREL_LIB_LOG(log::Level::Error, kTarget, "Failure while closing the consumer");
    }
    closing->queue.reset();
    closing->fetched.reset();
    destroy_handle(std::move(closing->handle), closed);
  });
}

// ---- Receive -------------------------------------------------------------------------------------

StreamingConsumer::Receive::Receive(const StreamingConsumer& consumer) : consumer_(consumer), slot_(0) {}

StreamingConsumer::Receive::~Receive() {
  if (stored_) consumer_.wakers_->remove(slot_);
}

bool StreamingConsumer::Receive::take(size_t max, std::vector<ConsumedMessage>& messages,
                                      std::vector<KafkaError>& errors, const runtime::Waker& waker) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // After a close has begun the queues count as empty (see take_now); the receive then ends
    // on the disconnect signal, which is raised before a disconnect's close.
    if (!consumer_.poll_gate_->enter()) return false;
    const size_t before = messages.size() + errors.size();
    PollOutcome outcome = take_ready(consumer_.handle(), consumer_.queue(), *consumer_.context_, *consumer_.fetched_,
                                     PollMode::Serve, max, messages, errors);
    consumer_.poll_gate_->leave();
    if (auto* message = std::get_if<ConsumedMessage>(&outcome)) messages.push_back(std::move(*message));
    if (auto* error = std::get_if<KafkaError>(&outcome)) errors.push_back(std::move(*error));
    if (messages.size() + errors.size() > before) {
      if (stored_) consumer_.wakers_->remove(slot_);
      stored_ = false;
      return true;
    }
    if (std::holds_alternative<PollServed>(outcome)) {
      // Something was served: poll again at the task's next turn, after other work ran.
      waker.wake();
      return false;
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
  if (rd_kafka_queue_length(consumer_.queue()) > 0 || rd_kafka_queue_length(consumer_.fetched_->get()) > 0) {
    waker.wake();
  }
  return false;
}

}  // namespace qavrel::rdkafka
