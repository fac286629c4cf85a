#pragma once
// A level-triggered wake-up between coroutines on any threads: `Notify` never waits, and
// `Wait` returns once a Notify happened since the last Wait returned (several Notifies before
// a Wait count as one). For loops that re-check shared state after each wake-up.

#include "common/runtime.h"
#include "common/sync/channel.h"

namespace tessik::sync {

class Wakeup {
 public:
  void Notify() { (void)channel_.TrySend(0); }
  // Per-operation cancellable (it then returns without a Notify).
  Task<void> Wait() { (void)co_await channel_.Receive(); }

 private:
  Channel<int> channel_{1};
};

}  // namespace tessik::sync
