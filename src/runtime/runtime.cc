#include "runtime/runtime.h"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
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

class Runtime {
 public:
  explicit Runtime(unsigned workers)
      : io_(static_cast<int>(workers)), work_(asio::make_work_guard(io_)) {
    std::lock_guard lock(mutex_);
    try {
      for (unsigned i = 0; i < workers; ++i) {
        start_thread("qavrel-worker", [this](Threads::iterator self) { worker_main(self); });
      }
      body_threads_.reserve(workers);
      for (unsigned i = 0; i < workers; ++i) {
        body_threads_.push_back(std::make_unique<BodyThread>());
        BodyThread* body = body_threads_.back().get();
        start_thread("qavrel-worker", [this, body](Threads::iterator self) { body_main(self, *body); });
      }
    } catch (const std::exception& e) {
      // Threads already started refer to this object: it cannot be unwound, only abandoned.
      fatal(std::string("Failed to create the async runtime: ") + e.what());
    }
  }

  asio::io_context& io() { return io_; }

  // Bodies go to the thread that became idle last. Successive bodies (one send after another)
  // then run on one warm thread, whose caches and allocator arena still hold what the previous
  // body used; handing each to the longest-idle thread, as a shared queue does, made
  // librdkafka's per-message allocations cost twice as much.
  void submit_body(std::function<void()> body) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    if (!idle_bodies_.empty()) {
      BodyThread* thread = idle_bodies_.back();
      idle_bodies_.pop_back();
      thread->idle = false;
      thread->task = std::move(body);
      lock.unlock();
      thread->ready.notify_one();
      return;
    }
    body_queue_.push_back(std::move(body));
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
    std::deque<std::function<void()>> abandoned_bodies = std::move(body_queue_);
    body_queue_.clear();
    for (auto& body : body_threads_) body->ready.notify_all();
    (void)new std::deque<std::function<void()>>(std::move(abandoned_bodies));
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

 private:
  struct ThreadEntry {
    std::thread thread;
    bool exited = false;
  };
  using Threads = std::list<ThreadEntry>;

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

  struct BodyThread {
    std::condition_variable ready;
    std::function<void()> task;
    bool idle = false;
  };

  void body_main(Threads::iterator self, BodyThread& me) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) break;
      std::function<void()> task;
      if (me.task) {
        task = std::move(me.task);
        me.task = nullptr;
      } else if (!body_queue_.empty()) {
        task = std::move(body_queue_.front());
        body_queue_.pop_front();
      }
      if (task) {
        lock.unlock();
        task();  // forward_task_failure keeps failures inside
        task = nullptr;
        lock.lock();
        continue;
      }
      if (!me.idle) {
        me.idle = true;
        idle_bodies_.push_back(&me);
      }
      me.ready.wait(lock);
    }
    if (me.idle) {
      idle_bodies_.erase(std::remove(idle_bodies_.begin(), idle_bodies_.end(), &me), idle_bodies_.end());
    }
    self->exited = true;
    thread_exited_.notify_all();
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

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable thread_exited_;
  Threads threads_;
  std::deque<BlockingTask> queue_;
  std::vector<std::unique_ptr<BodyThread>> body_threads_;
  std::vector<BodyThread*> idle_bodies_;  // the one that became idle last at the back
  std::deque<std::function<void()>> body_queue_;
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
    s.runtime = new Runtime(std::max(1u, std::thread::hardware_concurrency()));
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
    rt.submit_body([body = std::move(body), on_failure = std::move(on_failure)] {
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

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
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
