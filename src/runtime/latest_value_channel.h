// A latest-value ("watch") channel: one slot with a version counter, one sender, any number of
// receivers. Light header: no Asio. To wait for a change in a coroutine use `changed(receiver)`
// from runtime/asio_runtime.h, or poll a `ChangeWait` together with something else through
// `first_of`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "runtime/notify.h"

namespace qavrel::runtime {

class ChangeWait;

namespace detail {

// The untyped half of a channel: version, closed flag, receiver count and the waiting wakers.
// The value's lock is here too so that a version and the value it names change together.
class WatchCore {
 public:
  WatchCore() = default;
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;

  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t receivers() const { return receivers_.load(std::memory_order_acquire); }

  // Must be called with `value_mutex` held exclusively, right after the value was replaced.
  void advance_version_locked() { version_.fetch_add(1, std::memory_order_acq_rel); }
  // Wakes every registered wait and unregisters them all.
  void wake_all();
  void close();

  void add_receiver() { receivers_.fetch_add(1, std::memory_order_acq_rel); }
  void remove_receiver() { receivers_.fetch_sub(1, std::memory_order_acq_rel); }

  mutable std::shared_mutex value_mutex;

 private:
  friend class qavrel::runtime::ChangeWait;

  std::atomic<std::uint64_t> version_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> receivers_{0};
  std::mutex waiters_mutex_;
  ChangeWait* head_ = nullptr;
};

template <class T>
struct WatchShared : WatchCore {
  explicit WatchShared(T initial) : value(std::move(initial)) {}
  T value;
};

// The untyped part of a receiver: the channel and the version this receiver saw last.
class WatchReceiverBase {
 public:
  // The version differs from the last one seen (closing alone does not count).
  bool has_changed() const { return core_->version() != seen_; }
  bool is_closed() const { return core_->closed(); }
  void mark_seen() { seen_ = core_->version(); }

  // A pollable wait for the next change of this receiver; see ChangeWait.
  ChangeWait wait_changed();

 protected:
  WatchReceiverBase(std::shared_ptr<WatchCore> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {
    core_->add_receiver();
  }
  WatchReceiverBase(const WatchReceiverBase& other) : core_(other.core_), seen_(other.seen_) {
    if (core_) core_->add_receiver();
  }
  WatchReceiverBase(WatchReceiverBase&& other) noexcept
      : core_(std::move(other.core_)), seen_(other.seen_) {}
  WatchReceiverBase& operator=(WatchReceiverBase other) noexcept {
    std::swap(core_, other.core_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiverBase() {
    if (core_) core_->remove_receiver();
  }

  std::shared_ptr<WatchCore> core_;
  std::uint64_t seen_;
};

}  // namespace detail

// One receiver's wait for its next change, as a poll source (see `first_of`): `poll` gives true
// when the channel's version differs from the receiver's last seen one (and marks it seen), false
// when the sender is gone and nothing new is there, and otherwise registers the waker, which the
// next send or the close wakes. It refers to its receiver, which must outlive it; it does not move.
class ChangeWait {
 public:
  ChangeWait(detail::WatchCore& core, std::uint64_t& seen) : core_(core), seen_(seen) {}
  ChangeWait(const ChangeWait&) = delete;
  ChangeWait& operator=(const ChangeWait&) = delete;
  ~ChangeWait();

  std::optional<bool> poll(const Waker& waker);
  // The same answer without registering anything.
  std::optional<bool> check();

 private:
  friend class detail::WatchCore;

  detail::WatchCore& core_;
  std::uint64_t& seen_;
  std::optional<Waker> waker_;
  ChangeWait* prev_ = nullptr;
  ChangeWait* next_ = nullptr;
  bool linked_ = false;
};

inline ChangeWait detail::WatchReceiverBase::wait_changed() { return ChangeWait(*core_, seen_); }

template <class T>
class LatestValueChannel {
  using Shared = detail::WatchShared<T>;

 public:
  // A read of the current value under the channel's read lock; keep it short.
  class Borrowed {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class LatestValueChannel;
    Borrowed(std::shared_lock<std::shared_mutex> lock, const T& value)
        : lock_(std::move(lock)), value_(&value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class Receiver : public detail::WatchReceiverBase {
   public:
    // A copy (a clone) starts at the version its source saw last.
    Receiver(const Receiver&) = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(const Receiver&) = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    Borrowed borrow() const {
      return Borrowed(std::shared_lock(core_->value_mutex), shared().value);
    }
    Borrowed borrow_and_update() {
      std::shared_lock lock(core_->value_mutex);
      seen_ = core_->version();
      return Borrowed(std::move(lock), shared().value);
    }

   private:
    friend class LatestValueChannel;
    Receiver(std::shared_ptr<detail::WatchCore> core, std::uint64_t seen)
        : WatchReceiverBase(std::move(core), seen) {}
    const Shared& shared() const { return static_cast<const Shared&>(*core_); }
  };

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    // Dropping the sender closes the channel: every waiting receiver wakes and sees it closed.
    ~Sender() { close(); }

    // Replaces the value, advances the version and wakes every waiting receiver. Fails (and
    // stores nothing) when no receiver exists.
    bool send(T value) {
      if (shared_->receivers() == 0) return false;
      {
        std::unique_lock lock(shared_->value_mutex);
        shared_->value = std::move(value);
        shared_->advance_version_locked();
      }
      shared_->wake_all();
      return true;
    }

    // A new receiver that starts at the current version: it sees only later sends.
    Receiver subscribe() const { return Receiver(shared_, shared_->version()); }

    Borrowed borrow() const {
      return Borrowed(std::shared_lock(shared_->value_mutex), shared_->value);
    }
    std::size_t receiver_count() const { return shared_->receivers(); }

   private:
    friend class LatestValueChannel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void close() {
      if (shared_) shared_->close();
    }
    std::shared_ptr<Shared> shared_;
  };

  // The receiver starts at the initial version, so it does not see the initial value as a change.
  static std::pair<Sender, Receiver> create(T initial = T{}) {
    auto shared = std::make_shared<Shared>(std::move(initial));
    Receiver receiver(shared, shared->version());
    return {Sender(std::move(shared)), std::move(receiver)};
  }
};

}  // namespace qavrel::runtime
