#pragma once
// Joining two stream connections, and what the dial paths ask of a connection before that:
// whether its handshake is pending, and read deadlines that work whatever it wraps.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "common/net/conn.h"

namespace tessik::net {

// A connection whose work runs on one worker of its own, wherever it is called from (a stream
// of a session that lives on that worker): Relay runs there when it can move the other side.
class HomeWorker {
 public:
  virtual ~HomeWorker() = default;
  virtual boost::asio::any_io_executor HomeExecutor() const = 0;
};

// Copies left to right and right to left at the same time until both directions have ended,
// then closes left and then right (also when the calling coroutine is cancelled or
// destroyed). A direction whose source reached a clean end half-closes its destination
// (`closeWrite`; a plain socket is left to that close when it ends the second direction, which
// sends the same FIN); one that failed closes its destination, which ends the other direction
// at its next read. Right is taken for the side just dialled: its first read waits for
// readiness rather than trying at once. Returns only after both directions have ended; reports
// nothing. Both connections must belong to the calling coroutine's worker, but for a right side
// with a HomeWorker elsewhere: a plain TCP socket on the left then moves to that worker, where
// the relay runs as a task of its own (cancelled with the caller; a caller destroyed leaves it
// to end with its connections), and no byte crosses threads. Costs one extra task;
// the copy buffers come from the shared allocator (none while a connection is idle). Between two
// plain TCP sockets left to right is spliced; right to left, towards the user's program, the
// start of each burst goes through a block of memory, held only from a read to its write.
Awaitable<void> Relay(std::unique_ptr<Conn> left, std::unique_ptr<Conn> right);

// Half-closes the write side of `conn` through the first layer of its Upstream chain that
// can; closes `conn` completely when none can. Errors are ignored.
void closeWrite(Conn& conn);

// True when `value` or a layer below it completes its protocol handshake lazily and that
// handshake is still pending; false for anything else, nullptr included.
bool NeedHandshake(const Layer* value);

// `conn` with working read deadlines: unchanged when it, or the reader found by unwrapping it
// (following Upstream while ReaderReplaceable), is an end of the in-memory pipe or already a
// read-deadline wrapper; otherwise wrapped in a new read-deadline wrapper.
std::unique_ptr<Conn> NewDeadlineConn(std::unique_ptr<Conn> conn);

}  // namespace tessik::net
