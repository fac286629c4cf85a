#pragma once
// A publish/subscribe fan-out with a bounded queue per subscriber.
//
// Publishing never waits on a subscriber: the item is offered to every subscriber's queue
// without blocking, and a subscriber whose queue is full loses the item (counted in Dropped()).
// So one slow or stalled reader cannot hold up the publisher or the other readers.
//
// A subscriber reads its queue with Pop (blocks the calling thread), PopFor, or TryPop (never
// blocks). Coroutine readers set a notify hook, which runs after each item is queued and when
// the queue closes, and pair it with TryPop:
//     sub->SetNotify([&] { wake the reader (e.g. post to its executor) });
//     loop: while (auto item = sub->TryPop()) handle(*item); if (sub->Closed()) break; wait;
// The hook runs on the publishing thread while the observable's lock is held: it must be
// short, must not block, and must not call back into the observable.
//
// All members are safe to call from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/error.h"

namespace tessik::observable {

inline constexpr size_t kDefaultBufferSize = 200;

template <typename T>
class Subscriber {
 public:
  explicit Subscriber(size_t capacity = kDefaultBufferSize) : capacity_(capacity) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Queues the item unless the queue is full or closed; false means the item was dropped.
  bool TryPush(T item) {
    std::shared_ptr<const std::function<void()>> notify;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (queue_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      queue_.push_back(std::move(item));
      notify = notify_;
      wake = waiters_ > 0;
    }
    // Waking a blocked reader costs a system call; skip it when nobody waits.
    if (wake) cv_.notify_one();
    if (notify) (*notify)();
    return true;
  }

  // The next item; waits while the queue is empty and open. Nothing once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    --waiters_;
    return TakeLocked();
  }

  // As Pop, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    --waiters_;
    return TakeLocked();
  }

  // The next item if one is queued; never waits.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Closes the queue once; items already queued can still be read.
  void Close() {
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      notify = notify_;
    }
    cv_.notify_all();
    if (notify) (*notify)();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Replaces the hook run after each queued item and on close (see the file comment).
  void SetNotify(std::function<void()> notify) {
    auto hook = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
    std::lock_guard lock(mu_);
    notify_ = std::move(hook);
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Items lost because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  std::optional<T> TakeLocked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue_.front()));
    queue_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex
      mu_;  // guards queue_, closed_, waiters_ and notify_; never held while notifying
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  int waiters_ = 0;                                      // threads blocked in Pop/PopFor
  std::shared_ptr<const std::function<void()>> notify_;  // shared so a push copies it cheaply
  std::atomic<uint64_t> dropped_{0};
};

template <typename T>
using Subscription = std::shared_ptr<Subscriber<T>>;

template <typename T>
class Observable {
 public:
  explicit Observable(size_t bufferSize = kDefaultBufferSize) : bufferSize_(bufferSize) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  ~Observable() { Close(); }

  // A new subscription with an empty queue; "observable is closed" once Close has run.
  Result<Subscription<T>> Subscribe() {
    std::lock_guard lock(mux_);
    if (done_) return Fail("observable is closed");
    auto sub = std::make_shared<Subscriber<T>>(bufferSize_);
    listener_.emplace(sub.get(), sub);
    count_.store(listener_.size(), std::memory_order_release);
    return sub;
  }

  // Removes the subscription and closes its queue; one that is not subscribed is ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub) return;
    std::lock_guard lock(mux_);
    auto it = listener_.find(sub.get());
    if (it == listener_.end()) return;
    listener_.erase(it);
    count_.store(listener_.size(), std::memory_order_release);
    sub->Close();
  }

  // Offers the item to every subscriber without waiting; nothing happens once closed. Items
  // reach each subscriber in the order in which publishers took the lock.
  void Publish(const T& item) {
    std::lock_guard lock(mux_);
    if (done_) return;
    for (auto& [key, sub] : listener_) sub->TryPush(item);
  }

  // Ends the observable: closes every subscriber's queue (the subscribers stay registered) and
  // refuses new subscriptions.
  void Close() {
    std::lock_guard lock(mux_);
    if (done_) return;
    done_ = true;
    for (auto& [key, sub] : listener_) sub->Close();
  }

  bool Done() const {
    std::lock_guard lock(mux_);
    return done_;
  }
  // The number of current subscriptions, readable without the lock.
  size_t SubscriberCount() const { return count_.load(std::memory_order_acquire); }

 private:
  const size_t bufferSize_;
  mutable std::mutex mux_;  // guards listener_ and done_; held during delivery
  std::unordered_map<const Subscriber<T>*, Subscription<T>> listener_;
  bool done_ = false;
  std::atomic<size_t> count_{0};
};

}  // namespace tessik::observable
