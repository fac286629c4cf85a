#pragma once
// What the stream multiplexers (smux here, yamux of the multiplexing client) share: the
// receive side of a stream (data frames queued by the session's receive task until the
// stream's reader takes them, the peer's end, a close here) and the read of a frame's payload.
// A queue belongs to its session's worker.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/sync/channel.h"

namespace tessik::smux {

// A one-slot signal: raising it twice before a wait counts once.
class Doorbell {
 public:
  void Ring() { (void)bell_.TrySend(true); }
  Task<void> Wait() { (void)co_await bell_.Receive(); }

 private:
  sync::Channel<bool> bell_{1};
};

struct StreamQueue {
  uint32_t id = 0;
  std::deque<buf::IOBuffer> received;
  bool finReceived = false;  // the peer closed its side: end of stream after the data
  bool closed = false;       // closed here
  Doorbell readable;

  // Moves queued bytes into `out`; how many.
  size_t Take(std::span<uint8_t> out);
  // Drops what was not read (a close here); how many bytes that was.
  size_t Drop();
};

// A frame's payload of `length` bytes (an empty buffer for none); a connection that ends inside
// it is cut short (ErrUnexpectedEOF).
Task<Result<buf::IOBuffer>> ReadPayload(net::Conn& conn, size_t length);

}  // namespace tessik::smux
