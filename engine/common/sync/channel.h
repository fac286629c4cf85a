#pragma once
// A channel of values between coroutines, on any threads and executors.
//  - capacity 0 is a rendezvous: a send completes only once a receiver has taken the value;
//  - capacity n buffers up to n values; a send waits while the buffer is full;
//  - after `Close`, sends fail, buffered values can still be received, and receives then
//    yield nullopt.
// Waiters are served first come, first served and resume on their own executors. A cancelled
// wait takes nothing and leaves nothing behind.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/runtime.h"
#include "common/sync/waiter.h"

namespace tessik::sync {

// "send on closed channel"
const Error& ErrClosedChannel();

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : core_(std::make_shared<Core>()) {
    core_->capacity = capacity;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Closes the channel; waiting senders fail with `ErrClosedChannel`, receivers get nullopt.
  ~Channel() { Close(); }

  // Delivers `value`: to a waiting receiver, else into the buffer, else waits for either.
  // Fails with `ErrClosedChannel` when the channel is or becomes closed first, and with the
  // cancellation error when the wait is cancelled (the value is then not delivered).
  Task<Status> Send(T value) {
    auto core = core_;
    {
      std::lock_guard lock(core->mu);
      switch (SendLocked(*core, value)) {
        case Outcome::kDone:
          co_return Status{};
        case Outcome::kClosed:
          co_return Fail(ErrClosedChannel());
        case Outcome::kWait:
          break;
      }
    }
    auto waiter = std::make_shared<SendWaiter>();
    waiter->value.emplace(std::move(value));
    bool ok = co_await detail::Park(Mu(core), waiter, [&core, &waiter] {
      switch (SendLocked(*core, *waiter->value)) {
        case Outcome::kDone:
          return false;
        case Outcome::kClosed:
          waiter->closed = true;
          return false;
        case Outcome::kWait:
          break;
      }
      core->senders.PushBack(*waiter);
      return true;
    });
    if (!ok) co_return Fail(CanceledError());
    if (waiter->closed) co_return Fail(ErrClosedChannel());
    co_return Status{};
  }

  // Delivers `value` when that needs no wait; on failure `value` is left as it was.
  bool TrySend(T&& value) {
    std::lock_guard lock(core_->mu);
    return SendLocked(*core_, value) == Outcome::kDone;
  }
  bool TrySend(const T& value) {
    T copy(value);
    return TrySend(std::move(copy));
  }

  // The next value, waiting for one. nullopt once the channel is closed and drained, or when
  // the wait is cancelled (`IsClosed` tells the two apart).
  Task<std::optional<T>> Receive() {
    auto core = core_;
    {
      std::lock_guard lock(core->mu);
      std::optional<T> value;
      if (ReceiveLocked(*core, value) != Outcome::kWait) co_return value;
    }
    auto waiter = std::make_shared<ReceiveWaiter>();
    co_await detail::Park(Mu(core), waiter, [&core, &waiter] {
      if (ReceiveLocked(*core, waiter->value) != Outcome::kWait) return false;
      core->receivers.PushBack(*waiter);
      return true;
    });
    co_return std::move(waiter->value);
  }

  // The next value when one is ready without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(core_->mu);
    std::optional<T> value;
    ReceiveLocked(*core_, value);
    return value;
  }

  // Idempotent.
  void Close() {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    core_->receivers.CompleteAll(false);
    while (!core_->senders.Empty()) {
      auto& sender = static_cast<SendWaiter&>(*core_->senders.Front());
      sender.closed = true;
      core_->senders.Complete(sender, false);
    }
  }

  bool IsClosed() const {
    std::lock_guard lock(core_->mu);
    return core_->closed;
  }
  // Values in the buffer now.
  size_t Size() const {
    std::lock_guard lock(core_->mu);
    return core_->buffer.size();
  }
  size_t Capacity() const { return core_->capacity; }

 private:
  enum class Outcome { kDone, kClosed, kWait };

  struct SendWaiter : detail::Waiter {
    std::optional<T> value;
    bool closed = false;
  };
  struct ReceiveWaiter : detail::Waiter {
    std::optional<T> value;
  };
  struct Core {
    mutable std::mutex mu;  // guards everything below
    size_t capacity = 0;
    bool closed = false;
    std::deque<T> buffer;
    // Receivers wait only while the buffer is empty; senders only while it is full.
    detail::WaitList senders;
    detail::WaitList receivers;
  };

  static std::shared_ptr<std::mutex> Mu(const std::shared_ptr<Core>& core) {
    return std::shared_ptr<std::mutex>(core, &core->mu);
  }

  // Moves from `value` only on kDone.
  static Outcome SendLocked(Core& core, T& value) {
    if (core.closed) return Outcome::kClosed;
    if (!core.receivers.Empty()) {
      auto& receiver = static_cast<ReceiveWaiter&>(*core.receivers.Front());
      receiver.value.emplace(std::move(value));
      core.receivers.Complete(receiver, false);
      return Outcome::kDone;
    }
    if (core.buffer.size() < core.capacity) {
      core.buffer.push_back(std::move(value));
      return Outcome::kDone;
    }
    return Outcome::kWait;
  }

  // kDone with a value, kClosed without one, or kWait.
  static Outcome ReceiveLocked(Core& core, std::optional<T>& out) {
    if (!core.buffer.empty()) {
      out.emplace(std::move(core.buffer.front()));
      core.buffer.pop_front();
      if (!core.senders.Empty()) {
        auto& sender = static_cast<SendWaiter&>(*core.senders.Front());
        core.buffer.push_back(std::move(*sender.value));
        core.senders.Complete(sender, false);
      }
      return Outcome::kDone;
    }
    if (!core.senders.Empty()) {
      auto& sender = static_cast<SendWaiter&>(*core.senders.Front());
      out.emplace(std::move(*sender.value));
      core.senders.Complete(sender, false);
      return Outcome::kDone;
    }
    return core.closed ? Outcome::kClosed : Outcome::kWait;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace tessik::sync
