#pragma once
// A list guarded by a read-write lock: appends at the end, takes from the front. Thread-safe;
// the lock is held only for the list operation itself. Every proxy holds such lists (its delay
// histories), so an empty one allocates nothing.

#include <cstddef>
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
    if (head_ == items_.size()) return T{};
    T head = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ * 2 >= items_.size()) {
      // Taken items are dropped once they are half the list: each move is paid for by a Pop.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return head;
  }

  // The newest item; the empty item when there is none.
  T Last() const {
    std::shared_lock lock(lock_);
    return head_ == items_.size() ? T{} : items_.back();
  }

  // All items, oldest first, in a list that later changes do not touch.
  std::vector<T> Copy() const {
    std::shared_lock lock(lock_);
    return std::vector<T>(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end());
  }

  size_t Len() const {
    std::shared_lock lock(lock_);
    return items_.size() - head_;
  }

 private:
  mutable std::shared_mutex lock_;  // write: Put, Pop; read: Last, Copy, Len
  std::vector<T> items_;            // the list is items_[head_...], oldest first
  size_t head_ = 0;
};

template <typename T>
std::unique_ptr<Queue<T>> New(size_t capacity) {
  return std::make_unique<Queue<T>>(capacity);
}

}  // namespace tessik::queue
