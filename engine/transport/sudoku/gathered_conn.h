#pragma once
// The connection under a multiplex session, as the session writes to it: every stream's frame is
// one write, and with many streams busy most of them are a few dozen bytes (an open, a request,
// a close). Written one by one, each would be its own record, tunnel frame and system call on
// the session's worker, the one worker all of the session's streams share. Here a write joins
// a batch and returns at once; one task writes each batch (what came in one turn of the worker,
// or while the batch before went out) in a single write below, in the order the writes came.
// Reads pass straight through.
//
// A failed write below closes the connection (which ends the session's reading); the writes
// batched meanwhile, already reported written, are lost with it, as bytes in a socket's buffer
// are when its connection breaks. At most kGatherLimit bytes wait: a write beyond that waits
// for the batch before it to go out. Close lets what waits go out first (within
// kCloseFlushTimeout), then closes below. One worker only (the session's): no locks.

#include <chrono>
#include <memory>

#include "common/net/conn.h"

namespace tessik::sudoku {

inline constexpr size_t kGatherLimit = 512 * 1024;
inline constexpr auto kCloseFlushTimeout = std::chrono::seconds(3);

std::unique_ptr<net::Conn> NewGatheredConn(std::unique_ptr<net::Conn> conn);

}  // namespace tessik::sudoku
