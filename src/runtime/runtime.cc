#include "runtime/runtime.h"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <random>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/asio_runtime.h"
#include "runtime/exit_wait.h"
#include "util/debug_text.h"

namespace qavrel::runtime {

namespace {

constexpr std::size_t kMaxBlockingThreads = 512;
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);
// How long a shutdown waits, in total, for threads to leave before detaching them.
constexpr auto kShutdownJoinBound = std::chrono::seconds(1);
// Workers never block, so a few keep up with every consumer and producer of a process: their
// work is short steps between waits (conversions, hand-overs, wake-ups).
constexpr unsigned kMaxWorkers = 4;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "qavrel: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void name_this_thread(const char* name) {
  // Names are cosmetic (they help in a debugger and in `top -H`); a refusal changes nothing.
  (void)pthread_setname_np(pthread_self(), name);
}

void forward_task_failure(std::exception_ptr failure, const FailureHandler& on_failure) {
  const char* text = kPanicText;
  try {
    std::rethrow_exception(failure);
  } catch (const FixedFailure& fixed) {
    if (fixed.text) text = fixed.text;
  } catch (...) {
  }
  if (on_failure) on_failure(text);
}

void forward_task_failure(const std::function<void()>& body, const FailureHandler& on_failure) {
  try {
    body();
  } catch (...) {
    forward_task_failure(std::current_exception(), on_failure);
  }
}

struct BlockingTask {
  std::function<void()> run;
  std::function<void()> cancel;
};

// Two pools: the workers, which run tasks and coroutines that never block, and the blocking
// pool, which grows while its threads are all busy and shrinks when they idle. Neither starts a
// thread before work comes: loading the add-on costs no thread, and a process that only produces
// never starts a blocking thread.
class Runtime {
 public:
  explicit Runtime(unsigned max_workers)
      : io_(), work_(asio::make_work_guard(io_)), max_workers_(std::max(1u, max_workers)) {}

  // The workers' context. The workers start together on first use: coroutines resumed by a
  // wake-up from another thread need a worker that is free at that moment, not one that may be
  // in the middle of a long step.
  asio::io_context& io() {
    if (workers_.load(std::memory_order_acquire) == 0) add_workers();
    return io_;
  }

  void submit(std::function<void()> body) {
    asio::post(io(), std::move(body));  // forward_task_failure keeps failures inside
  }

  void submit_blocking(BlockingTask task) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      if (task.cancel) task.cancel();
      return;
    }
    queue_.push_back(std::move(task));
    // Idle threads that were woken but have not yet taken a task still count as idle, and each
    // takes exactly one: only a queue longer than that needs another thread.
    if (queue_.size() > idle_ && blocking_threads_ < kMaxBlockingThreads) {
      try {
        start_thread("qavrel-blocking", [this](Threads::iterator self) { blocking_main(self); });
        ++blocking_threads_;
      } catch (const std::system_error& e) {
        // The threads already running will get to the task; with none there is nobody to run it.
        if (blocking_threads_ == 0) fatal(std::string("Failed to start a blocking thread: ") + e.what());
      }
    }
    lock.unlock();
    work_ready_.notify_one();
  }

  void shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // Work not started is abandoned, not destroyed: its destructors might reach a host that is
    // already being torn down. Joiners learn that it was cancelled.
    std::deque<BlockingTask> abandoned = std::move(queue_);
    queue_.clear();
    lock.unlock();
    work_ready_.notify_all();
    work_.reset();
    io_.stop();
    for (auto& task : abandoned) {
      if (task.cancel) task.cancel();
    }
    (void)new std::deque<BlockingTask>(std::move(abandoned));

    const auto me = std::this_thread::get_id();
    lock.lock();
    thread_exited_.wait_until(lock, std::chrono::steady_clock::now() + kShutdownJoinBound, [&] {
      return std::all_of(threads_.begin(), threads_.end(), [&](const ThreadEntry& t) {
        return t.exited || t.thread.get_id() == me;
      });
    });
    for (auto& t : threads_) {
      if (t.exited && t.thread.get_id() != me) {
        t.thread.join();
      } else {
        t.thread.detach();
      }
    }
    // The entries stay: a detached thread still marks its own when it finally leaves.
  }

  unsigned max_workers() const { return max_workers_; }

 private:
  struct ThreadEntry {
    std::thread thread;
    bool exited = false;
  };
  using Threads = std::list<ThreadEntry>;

  void add_workers() {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    const unsigned wanted = max_workers_;
    unsigned running = workers_.load(std::memory_order_relaxed);
    while (running < wanted) {
      try {
        start_thread("qavrel-worker", [this](Threads::iterator self) { worker_main(self); });
      } catch (const std::system_error& e) {
        // With one worker running, its tasks still run, only later; with none nobody runs them.
        if (running == 0) fatal(std::string("Failed to create the async runtime: ") + e.what());
        break;
      }
      workers_.store(++running, std::memory_order_release);
    }
  }

  // Called with mutex_ held; the new thread first takes mutex_, so it sees its entry complete.
  template <class Main>
  void start_thread(const char* name, Main main) {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      self->thread = std::thread([this, self, name, main] {
        name_this_thread(name);
        main(self);
      });
    } catch (...) {
      threads_.erase(self);
      throw;
    }
  }

  void mark_exited(Threads::iterator self) {
    std::lock_guard lock(mutex_);
    self->exited = true;
    thread_exited_.notify_all();
  }

  void worker_main(Threads::iterator self) {
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        // A completion handler threw past its task's own failure handling; the worker goes on.
        std::fprintf(stderr, "qavrel: exception escaped a runtime task: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "qavrel: exception escaped a runtime task\n");
      }
    }
    mark_exited(self);
  }

  void blocking_main(Threads::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) break;
      if (!queue_.empty()) {
        BlockingTask task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
          task.run();
        } catch (...) {
          std::fprintf(stderr, "qavrel: exception escaped a blocking task\n");
        }
        task = {};
        lock.lock();
        continue;
      }
      ++idle_;
      const bool woken = work_ready_.wait_for(lock, kBlockingKeepAlive,
                                              [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken) {
        // Idle for long: leave. Nobody joins this thread, so it detaches itself.
        --blocking_threads_;
        self->thread.detach();
        threads_.erase(self);
        return;
      }
    }
    --blocking_threads_;
    self->exited = true;
    thread_exited_.notify_all();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  const unsigned max_workers_;
  std::atomic<unsigned> workers_{0};

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable thread_exited_;
  Threads threads_;
  std::deque<BlockingTask> queue_;
  std::size_t idle_ = 0;
  std::size_t blocking_threads_ = 0;
  bool stopping_ = false;
};

// Never destroyed: at exit, threads detached by a shutdown may still be inside a body, and the
// runtime they belong to must stay valid around them. Each shutdown leaves its runtime behind.
struct Slot {
  std::shared_mutex mutex;
  Runtime* runtime = nullptr;
  std::mutex environments_mutex;
  long environments = 0;
};

Slot& slot() {
  static Slot* const s = new Slot;
  return *s;
}

template <class F>
void with_runtime(const char* access, F&& f) {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  if (!s.runtime) {
    fatal(std::string("Failed to access the async runtime in ") + access +
          ": the runtime is not running");
  }
  f(*s.runtime);
}

void run_exit_handler() {
  // Closes that are still on their way to the brokers finish first, within their bounds.
  wait_for_exit_waits();
  {
    Slot& s = slot();
    std::lock_guard lock(s.environments_mutex);
    s.environments = 0;
    shutdown_runtime();
  }
  // What was never released closes now, within its bounds too.
  run_exit_steps();
  wait_for_exit_waits();
}

void run_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    std::fprintf(stderr, "qavrel: exception escaped a blocking task\n");
  }
}

void run_on_own_thread(const std::shared_ptr<std::function<void()>>& body) {
  try {
    std::thread([body] { run_guarded(*body); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: running it here is late, but it still runs.
    run_guarded(*body);
  }
}

}  // namespace

// ---- Lifecycle -------------------------------------------------------------------------------

void ensure_runtime() {
  Slot& s = slot();
  {
    std::shared_lock lock(s.mutex);
    if (s.runtime) return;
  }
  std::unique_lock lock(s.mutex);
  if (s.runtime) return;
  try {
    s.runtime = new Runtime(std::min(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency())));
  } catch (const std::exception& e) {
    fatal(std::string("Failed to create the async runtime: ") + e.what());
  }
}

void shutdown_runtime() {
  Slot& s = slot();
  Runtime* runtime;
  {
    std::unique_lock lock(s.mutex);
    runtime = std::exchange(s.runtime, nullptr);
  }
  if (runtime) runtime->shutdown();
}

bool runtime_running() {
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  return s.runtime != nullptr;
}

void register_environment() {
  Slot& s = slot();
  std::lock_guard lock(s.environments_mutex);
  ++s.environments;
  ensure_runtime();
}

void unregister_environment() {
  Slot& s = slot();
  std::lock_guard lock(s.environments_mutex);
  if (s.environments > 0) --s.environments;
  if (s.environments == 0) shutdown_runtime();
}

void install_exit_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::atexit(run_exit_handler) != 0) {
      fatal("Failed to register the async runtime's exit handler");
    }
  });
}

// ---- Spawning --------------------------------------------------------------------------------

void spawn(std::function<void()> body, FailureHandler on_failure) {
  with_runtime("spawn", [&](Runtime& rt) {
    rt.submit([body = std::move(body), on_failure = std::move(on_failure)] {
      forward_task_failure(body, on_failure);
    });
  });
}

void spawn_blocking(std::function<void()> body, FailureHandler on_failure) {
  with_runtime("spawn_blocking", [&](Runtime& rt) {
    rt.submit_blocking({[body = std::move(body), on_failure = std::move(on_failure)] {
                          forward_task_failure(body, on_failure);
                        },
                        nullptr});
  });
}

void spawn_blocking_always(std::function<void()> body) {
  auto shared = std::make_shared<std::function<void()>>(std::move(body));
  Slot& s = slot();
  std::shared_lock lock(s.mutex);
  if (!s.runtime) {
    lock.unlock();
    run_on_own_thread(shared);
    return;
  }
  s.runtime->submit_blocking({[shared] { run_guarded(*shared); }, [shared] { run_on_own_thread(shared); }});
}

namespace detail {

void submit_blocking(std::function<void()> run, std::function<void()> cancel) {
  with_runtime("spawn_blocking",
               [&](Runtime& rt) { rt.submit_blocking({std::move(run), std::move(cancel)}); });
}

JoinError join_error_from_current_exception() {
  try {
    throw;
  } catch (const FixedFailure& fixed) {
    return {JoinError::Kind::Panicked,
            fixed.text ? std::optional<std::string>(fixed.text) : std::nullopt};
  } catch (const std::exception& e) {
    return {JoinError::Kind::Panicked, std::string(e.what())};
  } catch (...) {
    return {JoinError::Kind::Panicked, std::nullopt};
  }
}

}  // namespace detail

std::string JoinError::text() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  if (!message) return "task panicked";
  return "task panicked with message " + debug_quoted(*message);
}

unsigned worker_limit() {
  unsigned limit = 0;
  with_runtime("worker_limit", [&](Runtime& rt) { limit = rt.max_workers(); });
  return limit;
}

bool random_bit() {
  thread_local std::minstd_rand generator(std::random_device{}());
  thread_local std::uint32_t bits = 0;
  thread_local int left = 0;
  if (left == 0) {
    // minstd_rand's low bits are weak; take the upper 16 of each draw.
    bits = static_cast<std::uint32_t>(generator()) >> 14;
    left = 16;
  }
  const bool bit = bits & 1u;
  bits >>= 1;
  --left;
  return bit;
}

// ---- Coroutines ------------------------------------------------------------------------------

asio::any_io_executor executor() {
  asio::any_io_executor ex;
  with_runtime("executor", [&](Runtime& rt) { ex = rt.io().get_executor(); });
  return ex;
}

void co_spawn_task(asio::awaitable<void> task, FailureHandler on_failure) {
  with_runtime("co_spawn_task", [&](Runtime& rt) {
    asio::co_spawn(rt.io().get_executor(), std::move(task),
                   [on_failure = std::move(on_failure)](std::exception_ptr failure) {
                     if (failure) forward_task_failure(failure, on_failure);
                   });
  });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

struct DeadlineWake::Timer {
  explicit Timer(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

DeadlineWake::DeadlineWake(const asio::any_io_executor& executor, Clock::time_point deadline,
                           Waker waker)
    : deadline_(deadline), timer_(std::make_unique<Timer>(executor)) {
  timer_->timer.expires_at(deadline);
  timer_->timer.async_wait([waker = std::move(waker)](std::error_code ec) {
    if (!ec) waker.wake();
  });
}

DeadlineWake::~DeadlineWake() = default;

}  // namespace qavrel::runtime
