#pragma once
// A TCP/IP stack in user space over a link that carries whole IP packets (a TUN device, a
// tunnel): packets go in through `Input` and come out through the output function. TCP to any
// address is accepted and handed over as stream connections once established (a TUN sees the
// machine's connections to everywhere), connections are opened with `DialTcp`, and UDP
// datagrams are passed both ways as they are. IPv4 and IPv6; no fragments, no IP options.
//
// TCP: three-way handshake with MSS, window scaling and selective acknowledgements, in-order
// delivery with a queue for segments ahead of the expected one (named to the sender in
// selective acknowledgements), retransmission on a smoothed round-trip estimate with back-off,
// slow start, congestion avoidance, fast retransmit and a recovery that resends only the holes
// a peer's selective acknowledgements show (without them, one hole per round trip), zero-window
// probes, half and full close, resets. Connections are spread by their addresses and ports over
// parts that each have a lock of their own (every state of its connections), and what a part sends
// leaves after its lock; waiting reads and writes sleep on their own worker. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/io_buffer.h"
#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::listener::netstack {

struct Endpoint {
  net::IpAddr addr;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Options {
  // The largest packet the link carries; segments are sized to it.
  uint32_t MTU = 1500;
  // Receives each packet the stack sends, from whichever thread made it, once that thread
  // has let its part's lock go: in the order they were made, one packet at a time per part
  // (with more than one part, from several threads at once). It must not call back into the
  // stack. A non-zero `segmentSize` marks a TCP segment
  // larger than the MTU that the link cuts into segments of that much payload; its checksum
  // field then holds the pseudo-header's sum only, for the link to complete. `lane` is the
  // connection's (below `Lanes`; 0 for a segment of no connection).
  std::function<void(std::span<const uint8_t> packet, uint32_t segmentSize, uint32_t lane)> Output;
  // Lanes of the link (a device's queues): connections take them in turn, and every packet
  // of a connection leaves on its own.
  uint32_t Lanes = 1;
  // Set for a link that cuts segments itself (an offloading device): the payload the stack
  // sends at once, up to 65000 bytes; 0 keeps every segment within the MTU.
  uint32_t LargeSegment = 0;
  // Where the stack's timers run.
  asio::any_io_executor Executor;
  // Bytes buffered per connection and direction (the receive window's size).
  uint32_t BufferSize = 4u << 20;
  // Retransmissions of an opening segment before the attempt is given up (1 s, doubling).
  int SynRetries = 5;
  // The parts the connections are spread over (1 to 64): more let the threads that feed and
  // read the stack work on different connections at once.
  uint32_t Shards = 1;
};

class Netstack : public std::enable_shared_from_this<Netstack> {
 public:
  // A connection opened to `destination` from `source`, established; called without the lock,
  // from the thread that gave the last packet of the handshake. It should start a task and
  // return.
  using TcpHandler =
      std::function<void(std::unique_ptr<net::Conn> conn, Endpoint source, Endpoint destination)>;
  using UdpHandler =
      std::function<void(Endpoint source, Endpoint destination, std::span<const uint8_t> payload)>;

  static std::shared_ptr<Netstack> New(Options options);
  ~Netstack();
  Netstack(const Netstack&) = delete;
  Netstack& operator=(const Netstack&) = delete;

  // Without a handler an opening segment is answered with a reset, a datagram dropped.
  void SetTcpHandler(TcpHandler handler);
  void SetUdpHandler(UdpHandler handler);

  // One IP packet from the link. Malformed packets and bad checksums are dropped; a link that
  // vouches for the packet (`checksumDone`: a device that completes checksums itself) skips
  // the TCP checksum's check. With `block`, whose storage holds the packet, the stack may keep
  // that storage for the payload it queues instead of copying it: the block is then left
  // without storage, and the caller reads the next packet into a new one.
  void Input(std::span<const uint8_t> packet, bool checksumDone = false,
             buf::IOBuffer* block = nullptr);
  // Sends the acknowledgements held back while a burst of packets came in: call after each
  // burst of Input.
  void Flush();

  // Opens a connection; fails when it is refused (a reset) or unanswered after the SYN's
  // retransmissions.
  Task<Result<std::unique_ptr<net::Conn>>> DialTcp(Endpoint local, Endpoint remote);
  // Sends one datagram (one family on both ends).
  Status WriteUdp(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> payload);

  // Resets every connection and stops the timers; later input is dropped.
  void Close();
  // Connections in the table, in any state (tests, diagnostics).
  size_t Connections() const;

  struct Impl;

 private:
  Netstack() = default;
  std::vector<std::shared_ptr<Impl>> shards_;
};

}  // namespace tessik::listener::netstack
