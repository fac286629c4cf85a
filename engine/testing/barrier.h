#pragma once
// Orders a test thread after the tasks on one worker. A worker runs its queue in order, so once
// a no-op posted to it has run, every task spawned there earlier has run up to its first wait
// (or ended), and every wake-up posted there earlier has run too: no sleep needed, however
// loaded the machine is.

#include "common/runtime.h"

namespace tessik::testing {

inline void Barrier(asio::any_io_executor executor) {
  BlockOn(std::move(executor), []() -> Task<void> { co_return; }());
}

}  // namespace tessik::testing
