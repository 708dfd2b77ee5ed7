// Wake-ups that any thread may raise (runtime workers, the JavaScript thread, librdkafka's own
// threads) and that coroutines on the runtime wait for. Light header: no Asio; the waiting side,
// `notified()`, is in runtime/asio_runtime.h.
#pragma once

#include <memory>
#include <mutex>

namespace qavrel::runtime {

class Notify;

namespace detail {

// One suspended wait, linked into its Notify until it is woken, cancelled or abandoned. Whoever
// unlinks it (under the Notify's mutex) is the one that completes it, so it completes once.
struct NotifyWaiter {
  NotifyWaiter* prev = nullptr;
  NotifyWaiter* next = nullptr;
  bool linked = false;

  // Resumes the waiting coroutine through its own executor, never inline.
  virtual void complete(bool cancelled) = 0;
  // The Notify goes away first: the wait is dropped without resuming.
  virtual void abandon() = 0;

 protected:
  ~NotifyWaiter() = default;
};

struct NotifyAccess;

}  // namespace detail

// `notify_one` wakes one waiter, or, when nobody waits, leaves a single permit that the next wait
// takes at once (so a wake-up between "checked, not ready" and "started waiting" is not lost).
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();

 private:
  friend struct detail::NotifyAccess;

  std::mutex mutex_;
  bool permit_ = false;
  detail::NotifyWaiter* head_ = nullptr;
  detail::NotifyWaiter* tail_ = nullptr;
};

// The handle a waiting task gives to the things it waits on: each of them keeps a copy and calls
// `wake()` when it may have become ready. Copies share one Notify; waking is cheap and may come
// from any thread, any number of times (extra wake-ups only cost a spurious re-poll).
class Waker {
 public:
  Waker() : notify_(std::make_shared<Notify>()) {}

  void wake() const { notify_->notify_one(); }
  Notify& notify() const { return *notify_; }

  friend bool operator==(const Waker& a, const Waker& b) { return a.notify_ == b.notify_; }

 private:
  std::shared_ptr<Notify> notify_;
};

}  // namespace qavrel::runtime
