#pragma once
// `PipeDeadline`: the signal that read-deadline wrappers and the in-memory pipe wait on. The
// signal closes when the deadline passes; moving the deadline ahead or clearing it puts a
// fresh open signal in place of a closed one (a closed signal is never reopened, only
// replaced; an open one stays, so a waiter already on it is woken by a deadline set later).
// Thread-safe.

#include <atomic>
#include <memory>
#include <mutex>

#include "common/net/conn.h"
#include "common/sync/latch.h"

namespace tessik::deadline {

using net::Awaitable;
using net::Deadline;

// An event that closes once and then stays closed. Thread-safe.
class Signal {
 public:
  Signal() : latch_(1) {}
  void Close() {
    if (!closed_.exchange(true)) latch_.CountDown();
  }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Completes once closed (at once when it is); per-operation cancellable.
  Task<Status> Wait() { return latch_.Wait(); }

 private:
  std::atomic<bool> closed_{false};
  sync::Latch latch_;
};

class PipeDeadline {
 public:
  PipeDeadline();
  ~PipeDeadline();
  PipeDeadline(const PipeDeadline&) = delete;
  PipeDeadline& operator=(const PipeDeadline&) = delete;

  // Arms (future time), fires (past time) or clears (kNoDeadline) the signal.
  void Set(Deadline t);
  // The current signal; the caller waits on it.
  std::shared_ptr<Signal> Wait() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

inline std::unique_ptr<PipeDeadline> MakePipeDeadline() {
  return std::make_unique<PipeDeadline>();
}

}  // namespace tessik::deadline
