#pragma once
// Read waiters: a connection that hands out its next chunk or packet in a buffer it
// allocates itself (from the pool), set up once with the room a consumer needs around the
// data: front room for headers it will prepend, rear room for trailers, and an MTU that
// bounds the buffer. Consumers: the stream copy, the packet adapters, the deadline wrappers.

#include <memory>
#include <optional>

#include "common/buf/io_buffer.h"
#include "common/net/conn.h"

namespace tessik::net {

inline constexpr size_t kStreamChunkSize = 32768;

struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;

  bool NeedHeadroom() const { return front_headroom > 0 || rear_headroom > 0; }
  // A fresh pooled buffer for one read: MTU + front + rear bytes when the MTU is set, else
  // `default_size`; the window starts after the front room and the rear room is held back.
  // Options that leave no free space give a buffer without free space (the reader then
  // fails with ErrShortBuffer()).
  buf::IOBuffer NewBuffer(size_t default_size = kStreamChunkSize) const;
  // Gives the rear room back once the data is in (the writer may append a trailer there).
  void PostReturn(buf::IOBuffer& buffer) const;
};

class StreamReadWaiter {
 public:
  virtual ~StreamReadWaiter() = default;
  // Stores the options; returns true when the caller must copy what it receives (the
  // buffer is only lent). All waiters here return false: the buffer is the caller's.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  // The next chunk; end of stream is ErrEOF().
  virtual Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() = 0;
  // The wait for the socket beneath to become readable, when this waiter's next chunk needs
  // that first; nothing when bytes are at hand or it cannot tell. The caller awaits it before
  // WaitReadBuffer: an idle consumer then waits with the socket's frame alone, not with the
  // waiter's too (idle connections are many, and each keeps its waiting frames).
  virtual std::optional<Awaitable<Status>> WaitIdle() { return std::nullopt; }
};

class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  // The next packet and its source. An empty packet is a buffer with an empty window.
  virtual Awaitable<Result<PacketBuffer>> WaitReadPacket() = 0;
};

// A connection able to make a read waiter over itself (capability).
class PacketReadWaitCreator {
 public:
  virtual ~PacketReadWaitCreator() = default;
  // nullptr when this connection cannot serve one (then read with ReadPacket). The waiter
  // refers to the connection and must not outlive it.
  virtual std::unique_ptr<PacketReadWaiter> CreateReadWaiter() = 0;
};

// Front and rear room a destination wants in the buffers written to it (capability of
// wrappers that add headers or trailers in place).
class Headroom {
 public:
  virtual ~Headroom() = default;
  virtual size_t FrontHeadroom() const = 0;
  virtual size_t RearHeadroom() const = 0;
};

// Sums the room needed by `destination` and the layers under it.
ReadWaitOptions CalculateHeadroom(Layer* destination);

// The stream read waiter of `conn` (itself, if it is one), or nullptr.
StreamReadWaiter* FindStreamReadWaiter(Layer* conn);
// A packet read waiter for `conn`: itself when it is one, else what it creates, or nullptr.
// The result refers to `conn` (the unique_ptr owns only a created waiter).
struct PacketWaiterHandle {
  PacketReadWaiter* waiter = nullptr;
  std::unique_ptr<PacketReadWaiter> owned;
  explicit operator bool() const { return waiter != nullptr; }
};
PacketWaiterHandle CreatePacketReadWaiter(PacketConn* conn);

}  // namespace tessik::net
