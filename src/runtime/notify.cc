#include "runtime/notify.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <system_error>

#include "runtime/asio_runtime.h"

namespace qavrel::runtime {

namespace detail {

struct NotifyAccess {
  static std::mutex& mutex(Notify& n) { return n.mutex_; }

  static bool take_permit(Notify& n) {
    return std::exchange(n.permit_, false);
  }

  // Appends at the tail while notify_one takes the head, so waits A, B, C are woken in that order.
  // The caller holds the mutex.
  static void link(Notify& n, NotifyWaiter* w) {
    w->prev = n.tail_;
    w->next = nullptr;
    if (n.tail_) n.tail_->next = w; else n.head_ = w;
    n.tail_ = w;
    w->linked = true;
  }

  static void unlink(Notify& n, NotifyWaiter* w) {
    if (w->prev) w->prev->next = w->next; else n.head_ = w->next;
    if (w->next) w->next->prev = w->prev; else n.tail_ = w->prev;
    w->prev = w->next = nullptr;
    w->linked = false;
  }

  // Takes the whole list out; the caller completes or abandons each waiter.
  static NotifyWaiter* take_all(Notify& n) {
    NotifyWaiter* first = n.head_;
    // Clearing the flag makes a later cancellation back off; the next pointers stay, since the
    // caller still walks the chain.
    for (NotifyWaiter* w = first; w; w = w->next) w->linked = false;
    n.head_ = n.tail_ = nullptr;
    return first;
  }
};

namespace {

template <class Handler>
void post_completion(Handler handler, std::error_code ec) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// The wait's own storage. While linked, it keeps itself alive through `self`; the cancellation
// slot refers to it only weakly, so no cycle holds the coroutine.
template <class Handler>
struct NotifyOp final : NotifyWaiter {
  NotifyOp(Notify& owner, Handler handler) : owner(owner), handler(std::move(handler)) {}

  void complete(bool cancelled) override {
    // Moving self out ends the self-ownership, yet keeps this object alive until the function
    // returns.
    auto keep = std::move(self);
    Handler h = std::move(*handler);
    handler.reset();
    post_completion(std::move(h), cancelled ? std::error_code(asio::error::operation_aborted)
                                            : std::error_code());
  }

  void abandon() override {
    auto keep = std::move(self);
    handler.reset();
  }

  Notify& owner;
  std::optional<Handler> handler;
  std::shared_ptr<NotifyOp> self;
};

}  // namespace
}  // namespace detail

using detail::NotifyAccess;

Notify::~Notify() {
  detail::NotifyWaiter* w;
  {
    std::lock_guard lock(mutex_);
    w = NotifyAccess::take_all(*this);
  }
  while (w) {
    // Read first, because abandon() may free w.
    detail::NotifyWaiter* next = w->next;
    w->prev = w->next = nullptr;
    w->abandon();
    w = next;
  }
}

void Notify::notify_one() {
  detail::NotifyWaiter* w;
  {
    std::lock_guard lock(mutex_);
    w = head_;
    if (!w) {
      // A flag, not a count: three calls with nobody waiting let one later wait through, and the
      // second suspends.
      permit_ = true;
      return;
    }
    NotifyAccess::unlink(*this, w);
  }
  w->complete(false);
}

asio::awaitable<void> notified(Notify& notify) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&notify](auto handler) {
        using Handler = decltype(handler);
        using Op = detail::NotifyOp<Handler>;
        // Fetched before the handler is moved into the operation below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Held from the permit check through link(), so a concurrent notify_one either finds this
        // waiter or leaves a permit that is seen here.
        std::unique_lock lock(NotifyAccess::mutex(notify));
        if (NotifyAccess::take_permit(notify)) {
          lock.unlock();
          // Through the executor even now, so a task that keeps waking itself still yields.
          detail::post_completion(std::move(handler), std::error_code());
          return;
        }
        auto op = std::make_shared<Op>(notify, std::move(handler));
        op->self = op;
        // Assigned before the wait is linked: once linked, a notifying thread may complete it
        // and the resumed coroutine then owns the slot.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Op>(op)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto op = weak.lock();
            if (!op) return;
            {
              std::lock_guard lock(NotifyAccess::mutex(op->owner));
              // A notification got here first and completes the wait itself, so the cancellation
              // has no effect.
              if (!op->linked) return;
              NotifyAccess::unlink(op->owner, op.get());
            }
            op->complete(true);
          });
        }
        NotifyAccess::link(notify, op.get());
      },
      asio::use_awaitable);
}

}  // namespace qavrel::runtime
