#pragma once
// Counting semaphore for coroutines. Thread-safe; waiters are served first come, first served
// and resume on their own executors.

#include <cstddef>
#include <memory>

#include "common/runtime.h"

namespace tessik::sync {

class Semaphore {
 public:
  explicit Semaphore(size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // Waiters still parked fail with the cancellation error.
  ~Semaphore();

  // Takes one permit, waiting while none is free. Fails with the cancellation error when the
  // wait is cancelled; the permit is then not taken.
  Task<Status> Acquire();
  bool TryAcquire();
  // Returns `n` permits; each goes to the oldest waiter first.
  void Release(size_t n = 1);
  size_t Available() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tessik::sync
