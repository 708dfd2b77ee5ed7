#include "kafka/consumer/receive.h"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kafka/consumer/kafka_consumer.h"
#include "kafka/consumer/kafka_message.h"
#include "kafka/errors.h"
#include "log/log.h"
#include "napi/convert.h"
#include "napi/promise.h"
#include "runtime/asio_runtime.h"

namespace qavrel::kafka::consumer {

using napi::BindingError;
using napi::JsResult;
using napi::Status;
using runtime::Clock;

namespace {

constexpr const char* kReceiveContext = "Failed to receive message from consumer";
// How long receives may settle one after the other on the JavaScript thread before one settles
// at a later turn of the event loop instead: a loop of `await recv()` over a full queue would
// otherwise run as one chain of microtasks, and timers and I/O would never get their turn.
constexpr auto kTurnBudget = std::chrono::microseconds(1000);
// The same for batches, which spend it in fewer, longer steps: a batch that finds its messages
// ready costs less here than one served through the runtime (a worker would take the messages,
// and three threads would then touch each of them).
constexpr auto kBatchTurnBudget = std::chrono::microseconds(3000);
// Events that a poll on the JavaScript thread may serve (log lines, statistics, commits) before
// it leaves the rest to the runtime.
constexpr int kServedOnJsThread = 32;

// One pending receive.
struct Pending {
  Pending(ReceiveRequest r, DisconnectSignal::Receiver d, std::shared_ptr<rdkafka::StreamingConsumer> consumer)
      : request(r), disconnect(std::move(d)), taken(std::move(consumer)) {}
  ReceiveRequest request;
  Clock::time_point deadline;
  DisconnectSignal::Receiver disconnect;
  std::shared_ptr<napi::Settlement> settlement;
  TakenMessages taken;
};

// The value of a settled receive: its messages, converted on the JavaScript thread.
struct Received {
  bool batch = false;
  TakenMessages taken;
  // Settled through the thread-safe function, that is at a turn of the event loop of its own.
  bool at_new_turn = false;
};

// The JavaScript thread's account of receives settled at once since the event loop last turned.
// Once the budget is spent, receives go to the runtime, whose results settle through the
// thread-safe function: every chain of `await recv()` then breaks at its next receive, and the
// event loop gets its turn. (A result handed to the thread-safe function from the JavaScript
// thread itself would not do: the host runs it, and the microtasks it starts, in the same turn.)
struct TurnAccount {
  Clock::time_point start{};
  std::optional<Clock::time_point> yielded_at;
};
thread_local TurnAccount turn;

void new_turn(Clock::time_point now) {
  turn.start = now;
  turn.yielded_at.reset();
}

// Whether a receive called now may settle at once.
bool may_settle_now(bool batch) {
  const auto now = Clock::now();
  if (turn.start == Clock::time_point{}) turn.start = now;
  // The chains that ran when the budget was spent have broken since.
  if (turn.yielded_at && now - *turn.yielded_at >= kTurnBudget) new_turn(now);
  const auto budget = batch ? kBatchTurnBudget : kTurnBudget;
  if (!turn.yielded_at && now - turn.start < budget) return true;
  if (!turn.yielded_at) turn.yielded_at = now;
  return false;
}

JsResult<napi_value> convert(napi_env env, Received& received) {
  MessageWriter writer(env);
  if (received.batch) return writer.array(received.taken.messages);
  if (received.taken.messages.empty()) {
    napi_value null;
    QAVREL_NAPI(napi_get_null(env, &null), "Failed to convert the empty optional value into a JavaScript value");
    return null;
  }
  return writer.single(*received.taken.messages.front());
}

JsResult<napi_value> received_to_js(napi_env env, Received& received) {
  if (received.at_new_turn) new_turn(Clock::now());
  JsResult<napi_value> value = convert(env, received);
  // librdkafka's messages go once they are copied, here: freed by the thread that read them,
  // they cost librdkafka's fetching thread less than freed by a third thread.
  received.taken.messages.clear();
  if (value.ok()) return value;
  // What threw while the objects were made (user code on a prototype, say) rejects the receive
  // instead of staying pending in the environment.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception;
    bool is_error = false;
    napi_ref ref = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok &&
        napi_is_error(env, exception, &is_error) == napi_ok && is_error &&
        napi_create_reference(env, exception, 1, &ref) == napi_ok) {
      BindingError error = std::move(value).error();
      error.js_error = ref;
      return Err(std::move(error));
    }
  }
  return value;
}

using ReceivedBox = napi::detail::TypedBox<Received, JsResult<napi_value>(napi_env, Received&)>;

std::unique_ptr<napi::SettleBox> box_of(JsResult<Received> result) {
  return std::make_unique<ReceivedBox>(std::move(result), &received_to_js);
}

bool disconnected_now(const DisconnectSignal::Receiver& receiver) {
  return receiver.has_changed() || receiver.is_closed();
}

}  // namespace

// The receives pending on one consumer, served in call order. While `serving` is false nobody
// but the JavaScript thread touches the consumer's queue or the fields below; while it is true
// only the serving task does, and the JavaScript thread only appends to `pending`.
class ReceiveQueue {
 public:
  std::mutex mutex;
  std::deque<std::unique_ptr<Pending>> pending;
  bool serving = false;
  // Failures met by a batch that had already gathered messages (or met behind the first one):
  // the next receives report them, one each.
  std::deque<BindingError> failures;
  // A rebalance that a poll on the JavaScript thread took and left to the serving task.
  std::optional<rdkafka::EventPtr> rebalance;
  // The serving task's waker while it sleeps: a batch that comes behind the head brings a
  // deadline of its own, which the task must watch too.
  std::optional<runtime::Waker> sleeping;

  // The failure left for `p`, unless `p` comes after a disconnect: nothing is carried past one.
  std::optional<BindingError> take_failure(const Pending& p) {
    if (failures.empty()) return std::nullopt;
    if (disconnected_now(p.disconnect)) {
      failures.clear();
      return std::nullopt;
    }
    BindingError out = std::move(failures.front());
    failures.pop_front();
    return out;
  }
};

std::shared_ptr<ReceiveQueue> make_receive_queue() { return std::make_shared<ReceiveQueue>(); }

namespace {

// What one step of a receive comes to: its result, or nothing yet (it has to wait).
using Step = std::optional<JsResult<Received>>;

Step finish(Pending& p) { return Step(Received{p.request.batch, std::move(p.taken), false}); }

Step on_disconnect(Pending& p) {
  if (!p.request.batch) {
    QAVREL_LOG(log::Level::Debug, kConsumerTarget,
               "Disconnect signal received and this will stop the consumer from receiving messages");
    return finish(p);
  }
  QAVREL_LOG(log::Level::Debug, kConsumerTarget, "Disconnect signal received during batch receive");
  if (p.taken.messages.empty()) return Step(Err(BindingError(Status::GenericFailure(), "Consumer disconnected")));
  return finish(p);
}

Step on_error(ReceiveQueue& queue, Pending& p, rdkafka::KafkaError error) {
  BindingError failure = kafka_error_with_context(kReceiveContext, std::move(error));
  if (p.taken.messages.empty()) return Step(Err(std::move(failure)));
  // The messages gathered before are not lost with it: they are returned, and the failure goes
  // to the next receive.
  queue.failures.push_back(std::move(failure));
  return finish(p);
}

// Consumer errors that a take of many met among the messages: the receive resolves with the
// messages it holds and the errors go to the next receives, in order; with no message the first
// error rejects it.
Step on_errors(ReceiveQueue& queue, Pending& p, std::vector<rdkafka::KafkaError>& errors) {
  auto error = errors.begin();
  Step step = on_error(queue, p, std::move(*error));
  for (++error; error != errors.end(); ++error) {
    queue.failures.push_back(kafka_error_with_context(kReceiveContext, std::move(*error)));
  }
  return step;
}

// One receive as far as it gets without waiting, on the JavaScript thread: the queues and the
// disconnect signal in an order drawn afresh for every take (one message, or as many fetched
// messages as the batch has room for).
Step take_ready_on_js_thread(ReceiveQueue& queue, rdkafka::StreamingConsumer& consumer, Pending& p) {
  if (auto failure = queue.take_failure(p)) return Step(Err(std::move(*failure)));
  // Room for the whole batch at once (a large size may find few messages: the room is bounded).
  p.taken.messages.reserve(std::min<size_t>(p.request.size, 4096));
  int served = 0;
  std::vector<rdkafka::KafkaError> errors;
  while (p.taken.messages.size() < p.request.size) {
    const bool signal_first = runtime::random_bit();
    if (signal_first && disconnected_now(p.disconnect)) return on_disconnect(p);
    const size_t before = p.taken.messages.size();
    rdkafka::PollOutcome outcome = consumer.take_now(p.request.size - before, p.taken.messages, errors);
    if (!errors.empty()) return on_errors(queue, p, errors);
    if (p.taken.messages.size() > before) continue;
    if (auto* message = std::get_if<rdkafka::ConsumedMessage>(&outcome)) {
      p.taken.messages.push_back(std::move(*message));
      continue;
    }
    if (auto* error = std::get_if<rdkafka::KafkaError>(&outcome)) return on_error(queue, p, std::move(*error));
    if (auto* rebalance = std::get_if<rdkafka::PollRebalance>(&outcome)) {
      queue.rebalance = std::move(rebalance->event);
      return std::nullopt;
    }
    if (std::holds_alternative<rdkafka::PollServed>(outcome)) {
      if (++served < kServedOnJsThread) continue;
      return std::nullopt;
    }
    // The queue is empty for now.
    if (disconnected_now(p.disconnect)) return on_disconnect(p);
    return std::nullopt;
  }
  return finish(p);
}

// The same on the serving task, registering `waker` with the queues and the signal before it
// reports that it has to wait.
Step take_ready_on_runtime(ReceiveQueue& queue, rdkafka::StreamingConsumer::Receive& receive,
                           runtime::ChangeWait& disconnected, Pending& p, const runtime::Waker& waker) {
  std::vector<rdkafka::KafkaError> errors;
  while (p.taken.messages.size() < p.request.size) {
    const size_t room = p.request.size - p.taken.messages.size();
    bool received;
    if (runtime::random_bit()) {
      received = receive.take(room, p.taken.messages, errors, waker);
      if (!received && disconnected.poll(waker)) return on_disconnect(p);
    } else {
      // The signal is looked at without registering when it comes first; it registers only
      // when the queues have nothing either.
      if (disconnected.check()) return on_disconnect(p);
      received = receive.take(room, p.taken.messages, errors, waker);
      if (!received && disconnected.poll(waker)) return on_disconnect(p);
    }
    if (!errors.empty()) return on_errors(queue, p, errors);
    if (!received) return std::nullopt;
  }
  return finish(p);
}

// Batches waiting behind the head whose deadline has passed end with nothing: they have taken
// no message, so the order stays. Returns the earliest deadline of those left.
std::optional<Clock::time_point> expire_waiting_batches(ReceiveQueue& queue) {
  std::vector<std::unique_ptr<Pending>> expired;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(queue.mutex);
    const auto now = Clock::now();
    for (auto it = std::next(queue.pending.begin()); it != queue.pending.end();) {
      Pending& waiting = **it;
      if (!waiting.request.batch) {
        ++it;
      } else if (waiting.deadline <= now) {
        expired.push_back(std::move(*it));
        it = queue.pending.erase(it);
      } else {
        if (!next || waiting.deadline < *next) next = waiting.deadline;
        ++it;
      }
    }
  }
  for (auto& p : expired) {
    p->settlement->settle(box_of(Received{true, std::move(p->taken), true}));
  }
  return next;
}

asio::awaitable<JsResult<Received>> serve_one(ReceiveQueue& queue, rdkafka::StreamingConsumer& consumer,
                                              Pending& p) {
  if (auto failure = queue.take_failure(p)) co_return Err(std::move(*failure));
  rdkafka::StreamingConsumer::Receive receive(consumer);
  runtime::ChangeWait disconnected = p.disconnect.wait_changed();
  runtime::Waker waker;
  std::optional<runtime::DeadlineWake> timer;
  std::optional<Clock::time_point> timer_at;
  for (;;) {
    // Tried before the deadline is looked at: what is ready when it passes is still taken.
    if (Step step = take_ready_on_runtime(queue, receive, disconnected, p, waker)) co_return std::move(*step);
    std::optional<Clock::time_point> wake_at = expire_waiting_batches(queue);
    if (p.request.batch) {
      if (Clock::now() >= p.deadline) co_return std::move(*finish(p));
      if (!wake_at || p.deadline < *wake_at) wake_at = p.deadline;
    }
    if (wake_at && (!timer_at || *wake_at < *timer_at)) {
      timer.reset();
      timer.emplace(co_await asio::this_coro::executor, *wake_at, waker);
      timer_at = wake_at;
    } else if (timer_at && Clock::now() >= *timer_at) {
      timer.reset();
      timer_at.reset();
      if (wake_at) {
        timer.emplace(co_await asio::this_coro::executor, *wake_at, waker);
        timer_at = wake_at;
      }
    }
    {
      std::lock_guard lock(queue.mutex);
      queue.sleeping = waker;
    }
    co_await runtime::notified(waker.notify());
    std::lock_guard lock(queue.mutex);
    queue.sleeping.reset();
  }
}

// The consumer's serving task: the pending receives one after the other, until none is left.
asio::awaitable<void> serve_receives(std::shared_ptr<ReceiveQueue> queue,
                                     std::shared_ptr<rdkafka::StreamingConsumer> consumer) {
  for (;;) {
    Pending* head = nullptr;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->pending.empty()) {
        queue->serving = false;
        co_return;
      }
      head = queue->pending.front().get();
    }
    if (queue->rebalance) {
      rdkafka::EventPtr event = std::move(*queue->rebalance);
      queue->rebalance.reset();
      rdkafka::serve_rebalance(consumer->handle(), event.get(), consumer->context(), &consumer->fetched());
    }
    JsResult<Received> result = co_await serve_one(*queue, *consumer, *head);
    if (result.ok()) result.value().at_new_turn = true;
    // The queue is given back before the result goes: a receive that the result's settlement
    // leads to may then be served at once on the JavaScript thread again.
    std::unique_ptr<Pending> done;
    bool last = false;
    {
      std::lock_guard lock(queue->mutex);
      done = std::move(queue->pending.front());
      queue->pending.pop_front();
      if (queue->pending.empty()) {
        queue->serving = false;
        last = true;
      }
    }
    done->settlement->settle(box_of(std::move(result)));
    if (last) co_return;
  }
}

void start_serving(const std::shared_ptr<ReceiveQueue>& queue, const std::shared_ptr<rdkafka::StreamingConsumer>& consumer) {
  runtime::co_spawn_task(serve_receives(queue, consumer), [queue](std::string_view failure) {
    // The task ended by an unexpected failure: every receive still pending ends with it.
    std::deque<std::unique_ptr<Pending>> pending;
    {
      std::lock_guard lock(queue->mutex);
      pending.swap(queue->pending);
      queue->serving = false;
    }
    for (auto& p : pending) p->settlement->fail(failure);
  });
}

}  // namespace

JsResult<napi_value> start_receive(napi_env env, napi_ref this_ref, KafkaConsumer& state, ReceiveRequest request) {
  napi::detail::StartGuard guard(env, this_ref);
  if (request.batch) {
    if (request.size == 0) {
      QAVREL_LOG(log::Level::Warn, kConsumerTarget, "size cannot be 0, using 1");
      request.size = 1;
    }
    if (request.timeout_ms < 1) {
      QAVREL_LOG(log::Level::Warn, kConsumerTarget, "timeout_ms must be at least 1ms, using default: {}ms", 1000);
      request.timeout_ms = 1000;
    }
  } else {
    request.size = 1;
  }
  auto deferred = napi::create_deferred_promise(env);
  if (!deferred.ok()) return Err(std::move(deferred).error());
  guard.set_promise(deferred.value());

  auto p = std::make_unique<Pending>(request, state.disconnect_receiver, state.consumer);
  const auto start = Clock::now();
  // One deadline for the whole call; a sum beyond the clock's range is taken as 30 years.
  constexpr auto kFarAway = std::chrono::hours(24 * 365 * 30);
  const auto timeout = std::chrono::milliseconds(request.timeout_ms);
  p->deadline = request.batch && timeout < std::chrono::duration_cast<std::chrono::milliseconds>(kFarAway)
                    ? start + timeout
                    : start + kFarAway;
  p->settlement = std::make_shared<napi::Settlement>(this_ref, deferred.value());
  guard.disarm();

  ReceiveQueue& queue = *state.receives;
  {
    std::optional<runtime::Waker> sleeping;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.serving) {
        if (p->request.batch) sleeping = queue.sleeping;
        queue.pending.push_back(std::move(p));
      }
    }
    if (!p) {
      if (sleeping) sleeping->wake();
      return deferred.value().promise;
    }
  }
  // Nobody else serves the queue, and only this thread starts serving it: what the queue already
  // holds is taken here.
  if (may_settle_now(p->request.batch)) {
    Step step;
    try {
      step = take_ready_on_js_thread(queue, *state.consumer, *p);
    } catch (...) {
      // As for a body that fails unexpectedly: the Promise is rejected, never left pending.
      step = Step(Err(BindingError(Status::GenericFailure(), runtime::kPanicText)));
    }
    if (step) {
      p->settlement->settle_now(env, box_of(std::move(*step)));
      return deferred.value().promise;
    }
  }
  {
    std::lock_guard lock(queue.mutex);
    queue.pending.push_back(std::move(p));
    queue.serving = true;
  }
  start_serving(state.receives, state.consumer);
  return deferred.value().promise;
}

}  // namespace qavrel::kafka::consumer
