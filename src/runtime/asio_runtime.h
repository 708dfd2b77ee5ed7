// Coroutines on the shared runtime. Heavy header (Asio): include it only from .cc files that run
// coroutines; headers that only hold channels or spawn bodies use runtime/runtime.h.
//
// Waiting on several things at once follows a poll model. A poll source is any object with
//   std::optional<X> poll(const Waker& waker);
// that returns its outcome when it is ready and otherwise arranges for `waker` to be woken once it
// may have become ready (registering before its final readiness check, so no wake-up is lost). A
// source that served something but has no outcome yet may wake the waker itself to be polled
// again after the task yields. Dropping a source gives up its registration. `first_of` polls two
// sources in an order drawn afresh at every poll and sleeps until either wakes it; only the winner
// is consumed, the other is left as it was.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/latest_value_channel.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"

namespace qavrel::runtime {

using Clock = std::chrono::steady_clock;

// The worker pool's executor. Aborts when no runtime is running.
asio::any_io_executor executor();

// Starts a coroutine on the worker pool; failures are forwarded as by `spawn`.
void co_spawn_task(asio::awaitable<void> task, FailureHandler on_failure);

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Waits for a notification of `notify` (or takes its stored permit). Resumes on the waiting
// coroutine's executor, never on the notifying thread. Supports per-operation cancellation
// emitted from the waiting coroutine's own context (it then throws operation_aborted).
asio::awaitable<void> notified(Notify& notify);

// Waits until the receiver's version differs from its last seen one (true, marked seen) or the
// sender is gone with nothing new (false).
asio::awaitable<bool> changed(detail::WatchReceiverBase& receiver);

// Waits for a task's result without blocking the worker.
template <class T>
asio::awaitable<Result<T, JoinError>> join(JoinHandle<T> handle) {
  auto state = handle.state();
  while (!state->finished()) co_await notified(state->notify);
  co_return state->take();
}

// ---- Waiting on the first of two ---------------------------------------------------------------

template <class S>
concept PollSource = requires(S& source, const Waker& waker) {
  typename decltype(source.poll(waker))::value_type;
  { static_cast<bool>(source.poll(waker)) };
};

template <class S>
using poll_output_t =
    typename decltype(std::declval<S&>().poll(std::declval<const Waker&>()))::value_type;

template <class A, class B>
using FirstOf = std::variant<poll_output_t<A>, poll_output_t<B>>;

// Wakes `waker` at `deadline`; cancelled when destroyed.
class DeadlineWake {
 public:
  DeadlineWake(const asio::any_io_executor& executor, Clock::time_point deadline, Waker waker);
  DeadlineWake(const DeadlineWake&) = delete;
  DeadlineWake& operator=(const DeadlineWake&) = delete;
  ~DeadlineWake();

  bool expired() const { return Clock::now() >= deadline_; }

 private:
  struct Timer;
  Clock::time_point deadline_;
  std::unique_ptr<Timer> timer_;
};

namespace detail {

template <class A, class B>
std::optional<FirstOf<A, B>> poll_in_random_order(A& a, B& b, const Waker& waker) {
  using Out = FirstOf<A, B>;
  if (random_bit()) {
    if (auto x = a.poll(waker)) return Out(std::in_place_index<0>, std::move(*x));
    if (auto y = b.poll(waker)) return Out(std::in_place_index<1>, std::move(*y));
  } else {
    if (auto y = b.poll(waker)) return Out(std::in_place_index<1>, std::move(*y));
    if (auto x = a.poll(waker)) return Out(std::in_place_index<0>, std::move(*x));
  }
  return std::nullopt;
}

}  // namespace detail

// The outcome of whichever of `a` and `b` is ready first: index 0 for `a`, 1 for `b`. When both
// are ready at the same poll, each wins with even chances.
template <PollSource A, PollSource B>
asio::awaitable<FirstOf<A, B>> first_of(A& a, B& b) {
  Waker waker;
  for (;;) {
    if (auto out = detail::poll_in_random_order(a, b, waker)) co_return std::move(*out);
    co_await notified(waker.notify());
  }
}

// One source with a deadline: its outcome, or nullopt once `deadline` has passed. The source is
// polled before the deadline is looked at, so an outcome that is ready when the deadline passes
// is still taken.
template <PollSource S>
asio::awaitable<std::optional<poll_output_t<S>>> wait_until(S& source, Clock::time_point deadline) {
  Waker waker;
  DeadlineWake timer(co_await asio::this_coro::executor, deadline, waker);
  for (;;) {
    if (auto out = source.poll(waker)) co_return std::move(out);
    if (timer.expired()) co_return std::nullopt;
    co_await notified(waker.notify());
  }
}

}  // namespace qavrel::runtime
