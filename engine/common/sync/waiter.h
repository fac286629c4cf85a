#pragma once
// Building blocks of the awaitable primitives in this folder; not for use elsewhere.
//
// Each primitive keeps its state, its mutex and its lists of parked waiters in one shared core.
// A coroutine that must wait links a `Waiter` into a list under the core's mutex and suspends;
// whoever satisfies it (from any thread) unlinks it under the same mutex and posts its
// resumption to the executor the coroutine runs on. A cancelled waiter unlinks itself the same
// way and resumes with "aborted". The mutex is never held across a suspension.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "common/runtime.h"

namespace tessik::sync::detail {

class WaitList;

// One parked operation. Shared by the suspended coroutine and its cancellation handler.
class Waiter {
 public:
  Waiter();
  virtual ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

 private:
  friend class WaitList;
  friend struct Parking;
  struct Resume;
  std::unique_ptr<Resume> resume_;
  WaitList* list_ = nullptr;  // the list it is linked into, or none
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
};

// A FIFO of parked waiters. Every call needs the owning core's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Unlinked waiters are left to their owners; a core aborts its lists before it goes.
  ~WaitList() = default;

  bool Empty() const { return head_ == nullptr; }
  size_t Size() const { return size_; }
  Waiter* Front() const { return head_; }
  void PushBack(Waiter& waiter);
  // Unlinks `waiter` and schedules its resumption; `aborted` makes its wait fail.
  void Complete(Waiter& waiter, bool aborted);
  void CompleteAll(bool aborted);

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t size_ = 0;
};

// Suspends the calling coroutine on `waiter`. `park` runs under `*mu`: it either links the
// waiter into a list and returns true (the coroutine waits until the waiter is completed) or
// returns false when the operation could finish at once (the coroutine resumes at once).
// Resolves to false when the wait was aborted (cancelled, or the primitive went away).
Task<bool> Park(std::shared_ptr<std::mutex> mu, std::shared_ptr<Waiter> waiter,
                std::function<bool()> park);

}  // namespace tessik::sync::detail
