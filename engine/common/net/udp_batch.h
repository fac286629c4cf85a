#pragma once
// Datagrams moved in batches over a system UDP socket: received with recvmmsg into pooled
// blocks, and sent with sendmmsg, where runs of one size to one endpoint go as one message the
// kernel cuts up (UDP_SEGMENT). Under load a datagram then costs a fraction of a system call
// and, for a run, one route look-up and one trip through the loopback device. Not coroutines:
// the message headers stay on the thread's stack. Callers keep the descriptor open meanwhile.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buf/io_buffer.h"
#include "common/net/addr.h"

namespace tessik::net {

// One received datagram: the payload in a pooled 16384-byte block, the sender, and (on a
// socket that asked for it) the address the datagram was first sent to.
struct ReceivedDatagram {
  buf::IOBuffer data;
  Addr from;
  Addr originalDst;
  // With coalescing on: `data` holds datagrams of this size back to back, the last one possibly
  // shorter; 0 when it is one datagram.
  size_t segmentSize = 0;
};

// Datagrams read in one system call and handed out one at a time. Each slot has its own pooled
// block; the number of blocks made ready for a call follows the last call's yield (doubling
// while calls come back full), so a socket that sees one datagram at a time gets and returns
// no spare blocks, and unused ones are kept only until the reader waits (ReleaseSpare). One
// reader's own: no lock.
class DatagramBatch {
 public:
  static constexpr size_t kMax = 16;
  static constexpr size_t kBlock = 16384;

  // Reads what is waiting on `fd`, up to the current batch size, with the original destination
  // of each when `origDst`; the datagram count, or -1 with errno set. What the last call gave
  // and was not taken is dropped.
  int Fill(int fd, bool origDst);
  // Asks the kernel to hand over a run of datagrams from one sender as one (UDP_GRO) into
  // 64 KiB blocks, each with its segmentSize: a sender's segmented run then reaches the reader
  // without being cut up and allocated per datagram. False when the system cannot.
  bool EnableCoalescing(int fd);
  bool Empty() const { return next_ >= count_; }
  ReceivedDatagram Take() { return std::move(ready_[next_++]); }
  // The datagrams of the last call not yet taken, to use in place.
  std::span<ReceivedDatagram> Pending() { return {ready_.data() + next_, count_ - next_}; }
  void ReleaseSpare();

 private:
  static constexpr size_t kControl = 128;
  size_t block_ = kBlock;
  bool coalesce_ = false;
  size_t want_ = 1;   // blocks made ready for the next call
  size_t count_ = 0;  // datagrams of the last call
  size_t next_ = 0;   // the next one to hand out
  std::array<buf::IOBuffer, kMax> blocks_;
  std::array<ReceivedDatagram, kMax> ready_;
  std::array<sockaddr_storage, kMax> from_{};
  std::array<std::array<uint8_t, kControl>, kMax> control_{};
};

// One datagram to send.
struct OutDatagram {
  std::span<const uint8_t> bytes;
  const Addr* to;
};

// What a batched send did: datagrams handled (sent, or lost as a datagram may be), those of them
// sent, and the bytes sent.
struct SendTally {
  size_t done = 0;
  size_t sent = 0;
  size_t bytes = 0;
};

// What a refusal of the system, other than a full buffer, does to a batched send.
enum class OnRefusal {
  kLoseOne,  // that datagram is lost and the send goes on
  kStop,     // the send stops there, errno kept, for the caller to send the rest itself
};

// Sends `packets` from the front on `fd` with sendmmsg until they are all out, the socket's
// buffer is full (EAGAIN: the send stops there), a packet is not for an IP endpoint, or (with
// OnRefusal::kStop) the system refuses one. While `segment` holds, runs of one size to one
// endpoint go segmented; a socket or route that cannot do that clears `segment` and the run goes
// again datagram by datagram.
SendTally SendDatagrams(int fd, std::span<const OutDatagram> packets, bool& segment,
                        OnRefusal refusal);

}  // namespace tessik::net
