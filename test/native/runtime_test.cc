#include "runtime/runtime.h"
#include "runtime/exit_wait.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/asio_runtime.h"
#include "runtime/latest_value_channel.h"

namespace qavrel::runtime {
namespace {

using namespace std::chrono_literals;
using Signal = LatestValueChannel<std::monostate>;
using IntChannel = LatestValueChannel<int>;

constexpr auto kLimit = 10s;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ensure_runtime(); }
};

// Runs a coroutine on the runtime and waits for its value; nullopt when it does not finish in time.
template <class T>
std::optional<T> run_coroutine(asio::awaitable<T> task) {
  // Shared with the coroutine, because after a timeout this function returns while the task may
  // still be going to set the value.
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  // The lambda captures nothing and takes its state as parameters: those are moved into the
  // coroutine frame, while captures would live in the lambda object, which is gone after this
  // statement. A failure arrives as text and leaves future.get() as a runtime_error.
  co_spawn_task(
      [](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> result) -> asio::awaitable<void> {
        result->set_value(co_await std::move(task));
      }(std::move(task), result),
      [result](std::string_view text) {
        result->set_exception(std::make_exception_ptr(std::runtime_error(std::string(text))));
      });
  if (future.wait_for(kLimit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Fires when the last copy goes away: once a spawned task's handlers are destroyed, nothing of the
// task can run any more.
struct DoneSignal {
  std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
  struct Token {
    explicit Token(std::shared_ptr<std::promise<void>> p) : promise(std::move(p)) {}
    // A second Token for the same promise would call set_value twice, which throws; copies of the
    // shared_ptr share one Token instead.
    Token(const Token&) = delete;
    ~Token() { promise->set_value(); }
    std::shared_ptr<std::promise<void>> promise;
  };
  std::shared_ptr<Token> token = std::make_shared<Token>(promise);
};

// A queue fed from foreign threads and polled without blocking, with a non-empty wake-up: the
// shape of a librdkafka queue with its event callback.
class FedQueue {
 public:
  void push(int value) {
    // The waker is taken out under the lock but called after its release, so code that polls
    // straight from wake() does not block on the mutex. The exchange empties the slot, so a stored
    // waker is not woken again by the next push.
    std::optional<Waker> waker;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(value);
      waker = std::exchange(waker_, std::nullopt);
    }
    if (waker) waker->wake();
  }

  std::optional<int> poll(const Waker& waker) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      // Stored under the same lock as the emptiness check: a push comes either before the check,
      // and its item is found, or after it, and finds this waker. A later poll replaces an earlier
      // waker.
      waker_ = waker;
      return std::nullopt;
    }
    int value = items_.front();
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::deque<int> items_;
  std::optional<Waker> waker_;
};

std::string thread_name() {
  // Linux allows 15 characters and a terminator, and "qavrel-blocking" is exactly 15 long. The
  // zeroed buffer gives an empty name if the call fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// ---- Spawning ----------------------------------------------------------------------------------

TEST_F(RuntimeTest, SpawnedBodiesRunOnNamedRuntimeThreads) {
  struct Where { std::thread::id id; std::string name; };
  std::promise<Where> worker, blocking;
  spawn([&] { worker.set_value({std::this_thread::get_id(), thread_name()}); }, nullptr);
  spawn_blocking([&] { blocking.set_value({std::this_thread::get_id(), thread_name()}); }, nullptr);
  for (auto* p : {&worker, &blocking}) {
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
    auto where = f.get();
    EXPECT_NE(where.id, std::this_thread::get_id());
    EXPECT_EQ(where.name, p == &worker ? "qavrel-worker" : "qavrel-blocking");
  }
}

TEST_F(RuntimeTest, UnexpectedFailuresAreForwardedWithFixedTextOrPanicText) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"fixed text", [] { throw FixedFailure{"Failed to do the fixed thing"}; },
       "Failed to do the fixed thing"},
      {"composed message",
       [] { throw std::runtime_error("composed at run time: " + std::to_string(42)); },
       "Panic in async function"},
      {"not an exception", [] { throw 42; }, "Panic in async function"},
      {"normal end", [] {}, std::nullopt},
  };
  using Spawner = std::function<void(std::function<void()>, FailureHandler)>;
  const std::pair<const char*, Spawner> spawners[] = {
      {"spawn", spawn},
      {"spawn_blocking", spawn_blocking},
      {"co_spawn_task",
       [](std::function<void()> body, FailureHandler on_failure) {
         co_spawn_task([](std::function<void()> body) -> asio::awaitable<void> {
           // Past a suspension, so that the failure leaves a resumed coroutine.
           co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
           body();
         }(std::move(body)),
                       std::move(on_failure));
       }},
  };
  for (const auto& [spawner_name, spawner] : spawners) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(spawner_name) + ": " + c.name);
      auto texts = std::make_shared<std::vector<std::string>>();
      auto mutex = std::make_shared<std::mutex>();
      DoneSignal done;
      auto finished = done.promise->get_future();
      spawner(c.body, [texts, mutex, token = done.token](std::string_view text) {
        std::lock_guard lock(*mutex);
        texts->emplace_back(text);
      });
      done.token.reset();
      ASSERT_EQ(finished.wait_for(kLimit), std::future_status::ready);
      std::lock_guard lock(*mutex);
      if (c.expected) {
        EXPECT_EQ(*texts, std::vector<std::string>{*c.expected});
      } else {
        EXPECT_TRUE(texts->empty());
      }
    }
  }
}

TEST_F(RuntimeTest, BlockingPoolRunsMoreBodiesAtOnceThanThereAreWorkers) {
  // hardware_concurrency may return 0, hence the max. With 8 threads the count is 12: a pool
  // limited to 8 would not reach started == 12 in time, and bodies would give up without raising
  // met.
  const unsigned count = std::max(1u, std::thread::hardware_concurrency()) + 4;
  std::mutex mutex;
  std::condition_variable cv;
  unsigned started = 0;
  std::atomic<unsigned> met{0};
  std::atomic<unsigned> ended{0};
  for (unsigned i = 0; i < count; ++i) {
    spawn_blocking(
        [&] {
          std::unique_lock lock(mutex);
          ++started;
          cv.notify_all();
          // Every body waits for all the others: this only ends if they all run at once.
          if (cv.wait_for(lock, kLimit, [&] { return started == count; })) ++met;
          // Raised and announced with the lock held, so the test cannot see the last count, return
          // and destroy cv while a body still has to notify.
          ++ended;
          cv.notify_all();
        },
        nullptr);
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 2 * kLimit, [&] { return ended == count; }));
  EXPECT_EQ(met, count);
}

TEST_F(RuntimeTest, JoinGivesTheValueOrTheFailureText) {
  struct Case {
    const char* name;
    std::function<int()> body;
    std::variant<int, std::string> expected;
  };
  // Unlike the failure handlers above, a join keeps the message of an ordinary exception, quoted
  // and with inner quotes escaped. A thrown int has no message, so the text ends after "task
  // panicked".
  const Case cases[] = {
      {"value", [] { return 7; }, 7},
      {"fixed failure", []() -> int { throw FixedFailure{"Fixed \"text\""}; },
       std::string("task panicked with message \"Fixed \\\"text\\\"\"")},
      {"exception", []() -> int { throw std::runtime_error("disk on fire"); },
       std::string("task panicked with message \"disk on fire\"")},
      {"no message", []() -> int { throw 42; }, std::string("task panicked")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = spawn_blocking_joinable<int>(c.body);
    auto out = run_coroutine([](JoinHandle<int> handle) -> asio::awaitable<std::variant<int, std::string>> {
      auto result = co_await join(std::move(handle));
      if (result.ok()) co_return result.value();
      co_return result.error().text();
    }(handle));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.expected);
  }
  // Built by hand, as no task is cancelled here. The extra parentheses keep the comma in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ((JoinError{JoinError::Kind::Cancelled, std::nullopt}.text()), "task was cancelled");
}

// ---- Latest-value channel ------------------------------------------------------------------------

TEST_F(RuntimeTest, ChannelVersionsClonesAndSubscriptions) {
  // The initial value counts as already seen, so a new receiver reports no change until the first
  // send.
  auto [tx, rx] = IntChannel::create(0);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), 0);

  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.has_changed());

  // A clone starts where its source is, whether or not the source has caught up.
  IntChannel::Receiver behind = rx;
  EXPECT_TRUE(behind.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), 2);  // the newer value replaced the unread one
  EXPECT_FALSE(rx.has_changed());
  IntChannel::Receiver caught_up = rx;
  EXPECT_FALSE(caught_up.has_changed());

  // A subscriber starts from the current value, unlike a clone of a receiver that is behind.
  // Together with rx, behind and caught_up it makes 4 receivers.
  IntChannel::Receiver fresh = tx.subscribe();
  EXPECT_FALSE(fresh.has_changed());
  EXPECT_EQ(tx.receiver_count(), 4u);

  // One change is reported once, however many sends it covers.
  auto seen = run_coroutine([](IntChannel::Receiver& r) -> asio::awaitable<int> {
    // A result of 1 means one change and nothing left over; 101 would mean the wait did not mark
    // the change as seen.
    int changes = 0;
    if (co_await changed(r)) ++changes;
    co_return changes + (r.has_changed() ? 100 : 0);
  }(behind));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 1);
  EXPECT_EQ(*behind.borrow(), 2);
}

TEST_F(RuntimeTest, OneSendWakesEveryWaitingReceiver) {
  auto [tx, rx] = Signal::create();
  constexpr int kReceivers = 8;
  std::vector<std::future<bool>> results;
  std::vector<std::shared_ptr<std::promise<bool>>> promises;
  for (int i = 0; i < kReceivers; ++i) {
    auto p = std::make_shared<std::promise<bool>>();
    results.push_back(p->get_future());
    // Each coroutine gets its own copy of rx and so its own record of what it has seen; one of
    // them finishing must not use up the change for the rest.
    co_spawn_task([](Signal::Receiver r, std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
      p->set_value(co_await changed(r));
    }(rx, p),
                  nullptr);
  }
  // Give the waits a chance to suspend, so that the wake-up path is what gets exercised.
  std::this_thread::sleep_for(50ms);
  for (auto& f : results) EXPECT_EQ(f.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(tx.send({}));
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST_F(RuntimeTest, DroppingTheSenderClosesTheChannel) {
  {
    // A last value sent before the close is still seen; then the close.
    auto [tx, rx] = IntChannel::create(0);
    ASSERT_TRUE(tx.send(5));
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.is_closed());
    // The unread 5 is reported first, and the close makes the next wait return false. The value
    // stays readable after that.
    auto outcome = run_coroutine([](IntChannel::Receiver& r) -> asio::awaitable<std::pair<bool, bool>> {
      bool first = co_await changed(r);
      bool second = co_await changed(r);
      co_return std::pair{first, second};
    }(rx));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (std::pair{true, false}));
    EXPECT_EQ(*rx.borrow(), 5);
  }
  {
    // A receiver already waiting is woken by the close.
    auto [tx, rx] = Signal::create();
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    co_spawn_task([](Signal::Receiver r, std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
      p->set_value(co_await changed(r));
    }(rx, p),
                  nullptr);
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(tx); }
    ASSERT_EQ(f.wait_for(kLimit), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
  {
    auto [tx, rx] = Signal::create();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send({}));
  }
}

// ---- Waiting on the first of two ------------------------------------------------------------------

TEST_F(RuntimeTest, FirstOfTakesWhicheverIsReady) {
  {
    // Ready before the wait: the signal.
    FedQueue queue;
    auto [tx, rx] = Signal::create();
    ASSERT_TRUE(tx.send({}));
    auto out = run_coroutine([](FedQueue& q, Signal::Receiver& r) -> asio::awaitable<std::size_t> {
      ChangeWait change = r.wait_changed();
      auto first = co_await first_of(q, change);
      co_return first.index();
    }(queue, rx));
    ASSERT_TRUE(out);
    // Index 0 is the first argument, the queue, and 1 is the change.
    EXPECT_EQ(*out, 1u);
  }
  {
    // Neither ready at first; an item pushed from a foreign thread wakes the wait.
    FedQueue queue;
    auto [tx, rx] = Signal::create();
    std::thread feeder([&] {
      std::this_thread::sleep_for(50ms);
      queue.push(17);
    });
    auto out = run_coroutine([](FedQueue& q, Signal::Receiver& r) -> asio::awaitable<int> {
      ChangeWait change = r.wait_changed();
      auto first = co_await first_of(q, change);
      co_return first.index() == 0 ? std::get<0>(first) : -1;
    }(queue, rx));
    // Joined before the assertions, since a fatal one returns from the test and destroying a
    // joinable std::thread ends the process.
    feeder.join();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, 17);
    EXPECT_FALSE(rx.has_changed());
  }
}

TEST_F(RuntimeTest, FirstOfGivesEachSideAChanceWhenBothAreReady) {
  auto outcomes = run_coroutine([]() -> asio::awaitable<std::pair<int, int>> {
    // Both sides are ready in each round. If the choice is even, 200 rounds going one way has a
    // chance of about 1 in 2^199, so a zero count points to a fixed preference. The pairs of -1
    // and -2 tell which loser was disturbed, and fail the final checks.
    int queue_wins = 0, signal_wins = 0;
    for (int i = 0; i < 200; ++i) {
      FedQueue queue;
      queue.push(i);
      auto [tx, rx] = Signal::create();
      tx.send({});
      ChangeWait change = rx.wait_changed();
      auto first = co_await first_of(queue, change);
      if (first.index() == 0) {
        ++queue_wins;
        // The loser is left untouched: the signal's change is still there.
        if (!rx.has_changed()) co_return std::pair{-1, -1};
      } else {
        ++signal_wins;
        if (!queue.poll(Waker())) co_return std::pair{-2, -2};
      }
    }
    co_return std::pair{queue_wins, signal_wins};
  }());
  ASSERT_TRUE(outcomes);
  EXPECT_GT(outcomes->first, 0);
  EXPECT_GT(outcomes->second, 0);
}

TEST_F(RuntimeTest, DeadlinesEndWaitsButReadyOutcomesStillWin) {
  auto out = run_coroutine([]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    FedQueue queue;
    const auto start = Clock::now();
    auto timed_out = co_await wait_until(queue, start + 30ms);
    seen.push_back(timed_out ? 1 : 0);
    seen.push_back(Clock::now() - start >= 30ms ? 1 : 0);
    // A deadline already passed still takes what is ready.
    queue.push(3);
    auto late = co_await wait_until(queue, Clock::now() - 1s);
    seen.push_back(late ? *late : -1);
    // An item pushed from a foreign thread ends the wait before its deadline.
    std::thread feeder([&] {
      std::this_thread::sleep_for(20ms);
      queue.push(4);
    });
    auto fed = co_await wait_until(queue, Clock::now() + kLimit);
    feeder.join();
    seen.push_back(fed ? *fed : -1);
    co_return seen;
  }());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<int>{0, 1, 3, 4}));
}

// ---- Notify and timers ------------------------------------------------------------------------------

TEST_F(RuntimeTest, NotifyFromAForeignThreadWakesACoroutine) {
  Notify notify;
  std::thread notifier([&] {
    std::this_thread::sleep_for(50ms);
    notify.notify_one();
  });
  auto out = run_coroutine([](Notify& n) -> asio::awaitable<bool> {
    co_await notified(n);
    co_return true;
  }(notify));
  notifier.join();
  EXPECT_TRUE(out);

  // A notification given while nobody waits is kept for the next wait.
  notify.notify_one();
  EXPECT_TRUE(run_coroutine([](Notify& n) -> asio::awaitable<bool> {
    co_await notified(n);
    co_return true;
  }(notify)));
}

TEST(Notify, CancelledWaitThrowsAndLeavesNoWaiterBehind) {
  // An io_context of its own lets this one thread step the wait by hand, so the test does without
  // the shared runtime.
  asio::io_context io;
  Notify notify;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, notified(notify),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   finished = true;
                 }));
  io.poll();
  EXPECT_FALSE(finished);
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run_for(5s);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The cancelled wait took nothing: the next notification becomes a permit.
  io.restart();
  notify.notify_one();
  finished = false;
  asio::co_spawn(io, notified(notify), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  // The first run ended for lack of work and left the context stopped; without the restart this
  // run would return at once. On success the handler stores a null exception_ptr, which clears the
  // earlier failure.
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(failure);
}

TEST_F(RuntimeTest, TimersSleepAtLeastTheirDuration) {
  auto out = run_coroutine([]() -> asio::awaitable<Clock::duration> {
    const auto start = Clock::now();
    co_await sleep_for(30ms);
    co_return Clock::now() - start;
  }());
  ASSERT_TRUE(out);
  EXPECT_GE(*out, 30ms);
}

// ---- Threads ------------------------------------------------------------------------------------

// Threads of this process whose name is `name`.
unsigned threads_named(const std::string& name) {
  unsigned count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++count;
  }
  return count;
}

bool eventually(const std::function<bool()>& condition) {
  const auto start = Clock::now();
  while (!condition()) {
    if (Clock::now() - start > kLimit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(RuntimeTest, ThreadsStartOnFirstUseAndWorkersStayFew) {
  shutdown_runtime();
  ASSERT_TRUE(eventually([] { return threads_named("qavrel-worker") + threads_named("qavrel-blocking") == 0; }));
  ensure_runtime();
  EXPECT_EQ(threads_named("qavrel-worker") + threads_named("qavrel-blocking"), 0u);

  // The first task starts the few workers, and no blocking thread.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    spawn([&] { ran.set_value(); }, nullptr);
    ASSERT_EQ(ran.get_future().wait_for(kLimit), std::future_status::ready);
  }
  // Each worker names itself once it runs, which may be a little after the first task ran.
  EXPECT_TRUE(eventually([] { return threads_named("qavrel-worker") == worker_limit(); }))
      << threads_named("qavrel-worker") << " workers";
  EXPECT_EQ(threads_named("qavrel-blocking"), 0u);

  // Tasks that do not end soon bring in no more workers than that, whatever the core count.
  const unsigned limit = worker_limit();
  EXPECT_GE(limit, 1u);
  EXPECT_LE(limit, 8u);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<unsigned> started{0};
  std::atomic<unsigned> finished{0};
  for (unsigned i = 0; i < limit + 3; ++i) {
    spawn([&, released] {
      ++started;
      released.wait();
      ++finished;
    }, nullptr);
  }
  ASSERT_TRUE(eventually([&] { return started == limit; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, limit);
  EXPECT_EQ(threads_named("qavrel-worker"), limit);
  release->set_value();
  ASSERT_TRUE(eventually([&] { return finished == limit + 3; }));
  EXPECT_EQ(threads_named("qavrel-worker"), limit);
}

// ---- Shutdown ------------------------------------------------------------------------------------

TEST_F(RuntimeTest, ShutdownDoesNotWaitForBlockedBodiesAndDropsUnstartedWork) {
  // Bodies that block are wrong on the workers; here they stand for ones that are slow to end.
  const unsigned workers = worker_limit();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<unsigned> blocked{0};
  for (unsigned i = 0; i < workers; ++i) {
    spawn([&blocked, released] { ++blocked; released.wait(); }, nullptr);
  }
  spawn_blocking([&blocked, released] { ++blocked; released.wait(); }, nullptr);
  const auto start = Clock::now();
  while (blocked < workers + 1 && Clock::now() - start < kLimit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(blocked, workers + 1);

  // Every worker is busy: this one can only be queued.
  auto late_ran = std::make_shared<std::atomic<bool>>(false);
  auto late_failed = std::make_shared<std::atomic<bool>>(false);
  spawn([late_ran] { *late_ran = true; throw 1; }, [late_failed](std::string_view) { *late_failed = true; });

  // On a thread of its own, so that a shutdown that hangs fails the test instead of hanging it.
  auto stopping = std::make_shared<std::promise<void>>();
  auto stopped = stopping->get_future();
  std::thread([stopping] {
    shutdown_runtime();
    stopping->set_value();
  }).detach();
  ASSERT_EQ(stopped.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(runtime_running());
  release->set_value();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(*late_ran);
  EXPECT_FALSE(*late_failed);

  ensure_runtime();
  EXPECT_TRUE(runtime_running());
}

TEST_F(RuntimeTest, EnvironmentCountShutsDownAtZero) {
  // The fixture has started the runtime; stopping it first shows that registering starts it again.
  // The count then goes 1, 2, 1, 0, and the runtime stops at 0.
  shutdown_runtime();
  register_environment();
  register_environment();
  EXPECT_TRUE(runtime_running());
  unregister_environment();
  EXPECT_TRUE(runtime_running());
  unregister_environment();
  EXPECT_FALSE(runtime_running());
}

TEST_F(RuntimeTest, SpawnBlockingAlwaysRunsWithOrWithoutARuntime) {
  for (bool running : {true, false}) {
    if (running) ensure_runtime(); else shutdown_runtime();
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    spawn_blocking_always([ran] { ran->set_value(); });
    EXPECT_EQ(done.wait_for(kLimit), std::future_status::ready) << "running: " << running;
  }
  ensure_runtime();
}

// In a death test's child: a watchdog (a hang shows as exit code 99 rather than as a test that
// never ends), an environment and the exit handler. Returns a future that is never fulfilled and
// never destroyed, so that bodies waiting for it stay blocked through the exit.
std::shared_future<void> start_exit_under_watch() {
  std::thread([] {
    std::this_thread::sleep_for(kLimit);
    std::_Exit(99);
  }).detach();
  register_environment();
  install_exit_handler();
  auto* never = new std::promise<void>;
  return never->get_future().share();
}

TEST(RuntimeDeathTest, ExitWaitsForPendingWorkOnlyUntilItsDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Work that ends in time is waited for: its line is written before the process ends.
  EXPECT_EXIT(
      {
        register_environment();
        register_environment();  // an environment that never unregisters does not matter at exit
        install_exit_handler();
        auto wait = std::make_shared<ExitWait>(Clock::now() + kLimit);
        spawn_blocking_always([wait]() mutable {
          std::this_thread::sleep_for(300ms);
          std::fprintf(stderr, "finished in time\n");
          wait.reset();
        });
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "finished in time");
  // Work that never ends holds the exit only until its deadline.
  EXPECT_EXIT(
      {
        std::shared_future<void> never_ready = start_exit_under_watch();
        auto wait = std::make_shared<ExitWait>(Clock::now() + 500ms);
        spawn_blocking_always([wait, never_ready] { never_ready.wait(); });
        std::exit(4);
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(RuntimeDeathTest, SpawnWithoutRuntimeAborts) {
  // A plain fork copies only the calling thread, which does not suit a process with runtime
  // threads; this style starts the test program anew for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ensure_runtime();
        shutdown_runtime();
        spawn([] {}, nullptr);
      },
      "Failed to access the async runtime in spawn");
}

TEST(RuntimeDeathTest, ExitIsNotHeldUpByABlockedBody) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::shared_future<void> never_ready = start_exit_under_watch();
        std::promise<void> started;
        spawn([&started, never_ready] { started.set_value(); never_ready.wait(); }, nullptr);
        spawn_blocking([never_ready] { never_ready.wait(); }, nullptr);
        started.get_future().wait();
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qavrel::runtime
