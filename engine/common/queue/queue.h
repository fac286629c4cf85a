#pragma once
// A list guarded by a read-write lock: appends at the end, takes from the front. Thread-safe;
// the lock is held only for the list operation itself.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace tessik::queue {

template <typename T>
class Queue {
 public:
  // `capacity` is a hint only.
  explicit Queue(size_t capacity = 0) { (void)capacity; }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items in order.
  template <typename... Items>
  void Put(Items&&... items) {
    if constexpr (sizeof...(items) > 0) {
      std::unique_lock lock(lock_);
      (items_.push_back(std::forward<Items>(items)), ...);
    }
  }

  // Removes and returns the oldest item; the empty item when there is none.
  T Pop() {
    std::unique_lock lock(lock_);
    if (items_.empty()) return T{};
    T head = std::move(items_.front());
    items_.pop_front();
    return head;
  }

  // The newest item; the empty item when there is none.
  T Last() const {
    std::shared_lock lock(lock_);
    return items_.empty() ? T{} : items_.back();
  }

  // All items, oldest first, in a list that later changes do not touch.
  std::vector<T> Copy() const {
    std::shared_lock lock(lock_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  size_t Len() const {
    std::shared_lock lock(lock_);
    return items_.size();
  }

 private:
  mutable std::shared_mutex lock_;  // write: Put, Pop; read: Last, Copy, Len
  std::deque<T> items_;             // oldest first
};

template <typename T>
std::unique_ptr<Queue<T>> New(size_t capacity) {
  return std::make_unique<Queue<T>>(capacity);
}

}  // namespace tessik::queue
