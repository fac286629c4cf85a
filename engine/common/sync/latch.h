#pragma once
// A count that coroutines wait to reach zero (a wait group): `Add` before starting work,
// `CountDown` when it ends, `Wait` for all of it. Thread-safe.

#include <cstddef>
#include <memory>

#include "common/runtime.h"

namespace tessik::sync {

class Latch {
 public:
  explicit Latch(size_t count = 0);
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  // Waiters still parked fail with the cancellation error.
  ~Latch();

  void Add(size_t n = 1);
  // Lowers the count by `n` (never below zero); reaching zero releases every waiter.
  void CountDown(size_t n = 1);
  size_t Count() const;
  // True when the count is zero.
  bool TryWait() const;
  // Completes once the count is zero (at once when it already is). Fails with the
  // cancellation error when the wait is cancelled.
  Task<Status> Wait();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tessik::sync
