// The process-wide async runtime: a few worker threads for tasks that never block, and a growing
// pool of threads for work that may. Threads start on first use, not with the runtime. Light
// header: no Asio. Coroutines, timers and waiting helpers are in
// runtime/asio_runtime.h, for the .cc files that need them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/notify.h"
#include "util/result.h"

namespace qavrel::runtime {

// ---- Lifecycle -----------------------------------------------------------------------------

// Creates the runtime when none is running. Thread-safe. Failing to create it aborts the process.
void ensure_runtime();

// Takes the runtime out of its slot and stops it: no new work is accepted, work not yet started
// never runs, and bodies still running finish unobserved. Threads that stop within about a second
// are joined, the rest (stuck in a long blocking call) are detached so that exit is not held up.
// Pending work is abandoned rather than destroyed: its destructors could reach a host that is
// already gone. A no-op when no runtime is running.
void shutdown_runtime();

// Whether a runtime is in the slot right now.
bool runtime_running();

// One count per environment (module load) that uses the runtime. Registering creates the runtime
// when none is running; the last unregistration shuts it down.
void register_environment();
void unregister_environment();

// Registers, once per process, a handler that at exit waits for the pending ExitWaits
// (runtime/exit_wait.h) as long as their deadlines allow and then shuts the runtime down: at exit
// no environment is left, whether or not each one unregistered.
void install_exit_handler();

// ---- Spawning --------------------------------------------------------------------------------

// Thrown by a body to end it with an unexpected failure whose message is a fixed text.
struct FixedFailure {
  const char* text;
};

// The text reported for every other unexpected failure of a body.
inline constexpr const char* kPanicText = "Panic in async function";

using FailureHandler = std::function<void(std::string_view failure_text)>;

// Runs `body` on a worker thread. It must not block (wait for a lock held for long, a librdkafka
// call that waits, a sleep): what may wait goes to spawn_blocking. When it throws, `on_failure`
// gets the text of a FixedFailure, or kPanicText for anything else. Neither runs when the runtime
// shuts down first. Spawning while no runtime is running aborts the process.
void spawn(std::function<void()> body, FailureHandler on_failure);

// The same on the blocking pool, for work that may block.
void spawn_blocking(std::function<void()> body, FailureHandler on_failure);

// The most worker threads the runtime starts (a few, whatever the number of cores).
unsigned worker_limit();

// Runs `body` on the blocking pool, or on a thread of its own when no runtime is running or the
// runtime shuts down before the body started: for work that has to run whatever happens, such as
// releasing a client. A throw is reported on standard error.
void spawn_blocking_always(std::function<void()> body);

// Draws one fair random bit from a per-thread generator.
bool random_bit();

// ---- Join handles ----------------------------------------------------------------------------

// Why a joined task produced no value. text():
//   "task was cancelled"                   the runtime shut down before the task ran
//   "task panicked with message \"...\""  it threw; the message (a FixedFailure's text or an
//                                          exception's what()) in quoted, escaped form
//   "task panicked"                        it threw something without a message
struct JoinError {
  enum class Kind { Cancelled, Panicked };
  Kind kind;
  std::optional<std::string> message;

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  std::string text() const;
};

namespace detail {

// Classifies the exception being handled; call only inside a catch block.
JoinError join_error_from_current_exception();

template <class T>
class JoinState {
 public:
  void finish(Result<T, JoinError> result) {
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      result_.emplace(std::move(result));
    }
    done_.notify_all();
    notify.notify_one();
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  Result<T, JoinError> take() {
    std::lock_guard lock(mutex_);
    return std::move(*result_);
  }
  Result<T, JoinError> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return result_.has_value(); });
    return std::move(*result_);
  }

  // Raised once the result is in, for a coroutine that joins (see runtime/asio_runtime.h).
  Notify notify;

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<T, JoinError>> result_;
};

// `cancel` runs instead of `run` when the runtime shuts down before the task started.
void submit_blocking(std::function<void()> run, std::function<void()> cancel);

}  // namespace detail

// The result of a task on the blocking pool: await it with `join()` (runtime/asio_runtime.h) in a coroutine, or
// block on `wait()` outside the runtime. The result is taken once.
template <class T>
class JoinHandle {
  static_assert(!std::is_void_v<T>, "a task without a value returns Unit");

 public:
  bool is_finished() const { return state_->finished(); }
  Result<T, JoinError> wait() { return state_->wait(); }

  const std::shared_ptr<detail::JoinState<T>>& state() const { return state_; }

 private:
  template <class U>
  friend JoinHandle<U> spawn_blocking_joinable(std::function<U()>);
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Runs `body` on the blocking pool and hands back its join handle. A throw becomes a "panicked"
// JoinError; a shutdown before the body started, a "cancelled" one.
template <class T>
JoinHandle<T> spawn_blocking_joinable(std::function<T()> body) {
  auto state = std::make_shared<detail::JoinState<T>>();
  detail::submit_blocking(
      [state, body = std::move(body)] {
        try {
          state->finish(body());
        } catch (...) {
          state->finish(Err(detail::join_error_from_current_exception()));
        }
      },
      [state] { state->finish(Err(JoinError{JoinError::Kind::Cancelled, std::nullopt})); });
  return JoinHandle<T>(std::move(state));
}

}  // namespace qavrel::runtime
