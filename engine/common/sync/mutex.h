#pragma once
// A mutex that may be held across suspension points: waiting for it suspends the coroutine
// instead of blocking the thread. Ownership passes to waiters first come, first served.
// Thread-safe; the guard may be released on any thread.

#include <memory>
#include <optional>

#include "common/runtime.h"

namespace tessik::sync {

class Mutex {
 public:
  // Owns the lock until destroyed, moved from or `Unlock`ed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }

    void Unlock();
    bool OwnsLock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return OwnsLock(); }

   private:
    friend class Mutex;
    explicit Guard(Mutex* mutex) : mutex_(mutex) {}
    Mutex* mutex_ = nullptr;
  };

  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  // Must not be locked; waiters still parked fail with the cancellation error.
  ~Mutex();

  // Waits for the lock. Fails with the cancellation error when the wait is cancelled; the lock
  // is then not held.
  Task<Result<Guard>> Lock();
  std::optional<Guard> TryLock();
  bool IsLocked() const;

 private:
  void Unlock();
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tessik::sync
