#pragma once
// `Handoff`: how a stream's received bytes pass from its session's receive loop to the stream's
// reader. Synchronous and unbuffered: the loop's `Give` completes once the reader has taken
// every byte (or the stream closed), so a slow reader holds up the session's connection rather
// than piling bytes up. A reader parked first is handed the bytes straight into its buffer and
// the loop goes on without waiting; a loop arriving first parks with a view of its bytes, which
// the reader copies out. A loop that offers a buffer and a reader that takes buffers pass the
// storage itself, with no copy. Each hand-over wakes at most one side, by one post to its
// worker.
//
// The loop and the reader may run on different workers; the state is guarded by one mutex,
// never held across a suspension. One loop and one reader at a time. Both waits honour
// per-operation cancellation; the reader's also its read deadline.

#include <memory>
#include <span>

#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::anytls {

class Handoff {
 public:
  Handoff();
  ~Handoff();
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Receive loop: true once the reader has taken all of `bytes`; false when the hand-over
  // closed (or the wait was cancelled) first, the rest dropped.
  Task<bool> Give(std::span<const uint8_t> bytes);
  // The same for the bytes of `bytes`' window; a buffer reader (TakeBuffer) takes over
  // storage the buffer manages as it is: no copy.
  Task<bool> Give(buf::IOBuffer bytes);
  // Reader: at least one byte, at most `out.size()`; the closed-pipe error once closed, the
  // time-out error past the read deadline, the cancellation error when cancelled.
  Task<Result<size_t>> Take(std::span<uint8_t> out);
  // Reader: the next bytes in a buffer of its own, at least one byte (what one Give offered,
  // or the rest of it); fails as Take does.
  Task<Result<buf::IOBuffer>> TakeBuffer();
  // Wakes both sides; later calls fail at once. Idempotent.
  void Close();
  // Moving the deadline wakes a parked reader, which waits again against the new one.
  void SetReadDeadline(net::Deadline t);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessik::anytls
