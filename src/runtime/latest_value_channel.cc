#include "runtime/latest_value_channel.h"

#include <vector>

#include "runtime/asio_runtime.h"

namespace qavrel::runtime {

namespace detail {

void WatchCore::wake_all() {
  std::vector<Waker> wakers;
  {
    std::lock_guard lock(waiters_mutex_);
    for (ChangeWait* w = head_; w;) {
      ChangeWait* next = w->next_;
      wakers.push_back(*w->waker_);
      w->prev_ = w->next_ = nullptr;
      w->linked_ = false;
      w = next;
    }
    head_ = nullptr;
  }
  // Outside the lock: a woken task may poll again right away.
  for (const Waker& waker : wakers) waker.wake();
}

void WatchCore::close() {
  closed_.store(true, std::memory_order_release);
  wake_all();
}

}  // namespace detail

ChangeWait::~ChangeWait() {
  std::lock_guard lock(core_.waiters_mutex_);
  if (!linked_) return;
  if (prev_) prev_->next_ = next_; else core_.head_ = next_;
  if (next_) next_->prev_ = prev_;
}

std::optional<bool> ChangeWait::check() {
  const std::uint64_t version = core_.version();
  if (version != seen_) {
    seen_ = version;
    return true;
  }
  if (core_.closed()) {
    // A last send may have landed just before the close.
    const std::uint64_t last = core_.version();
    if (last != seen_) {
      seen_ = last;
      return true;
    }
    return false;
  }
  return std::nullopt;
}

std::optional<bool> ChangeWait::poll(const Waker& waker) {
  if (auto ready = check()) return ready;
  {
    std::lock_guard lock(core_.waiters_mutex_);
    if (!waker_ || !(*waker_ == waker)) waker_ = waker;
    if (!linked_) {
      prev_ = nullptr;
      next_ = core_.head_;
      if (next_) next_->prev_ = this;
      core_.head_ = this;
      linked_ = true;
    }
  }
  // Checked again after registering: a send that came in between has either seen this wait in
  // the list or is visible now.
  return check();
}

asio::awaitable<bool> changed(detail::WatchReceiverBase& receiver) {
  ChangeWait wait = receiver.wait_changed();
  if (auto ready = wait.check()) co_return *ready;
  Waker waker;
  for (;;) {
    if (auto ready = wait.poll(waker)) co_return *ready;
    co_await notified(waker.notify());
  }
}

}  // namespace qavrel::runtime
