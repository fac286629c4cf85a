#pragma once
// A proxied stream for a relay on another worker than the stream's QUIC connection (`home`).
//
// Called across workers, every read and write of the stream is a task sent to the connection's
// worker and awaited back, so the relay and the connection take turns per block and each
// waits out the other's queue. Here two tasks on the connection's worker move the bytes
// instead: one writes out what the relay's writes queued (up to `kQueuedBlocks` blocks), the
// other reads ahead as much for the relay's reads. Writes so complete once queued, and a
// failure of the stream surfaces at the next write. A write that finds the queue full waits
// until it has drained to half, so that a relay faster than the connection is woken once per
// few blocks rather than for each.
//
// Blocks are pooled buffers handed on whole: the relay's chunks go into the queue as they are
// (`WriteBuffer`), and what was read ahead goes to the relay as it is (a read waiter), so the
// bytes are copied only where they enter and leave the QUIC stream.
//
// `Close` stops the reading at once; what was queued is still written, then the stream ends
// with FIN. A peer that takes none of it for `kDrainTimeout` gets the stream closed unwritten.
//
// The stream names the worker its relay should run on (`HomeExecutor`, through net::HomeWorker):
// one beside the connection's, so that the relay's socket work and the connection's packets
// never take turns on one thread while another worker is there. A relay that starts elsewhere
// moves its plain socket there (net::Relay); a server hands the stream to that worker.

#include <chrono>
#include <memory>

#include "common/buf/io_buffer.h"
#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "common/net/relay.h"
#include "common/runtime.h"

namespace tessik::transport::hysteria2 {

// A worker of the default pool other than `home` (round-robin), for the relay of a stream
// whose connection lives on `home`; `home` itself when the pool has no other.
asio::any_io_executor RelayWorkerBeside(const asio::any_io_executor& home);

class PumpedStream final : public net::Conn,
                           public net::StreamReadWaiter,
                           public net::HomeWorker {
 public:
  // Deep enough (a megabyte of the relay's 32 KiB blocks) that either thread may wait out a
  // time slice of another program on a busy machine without the other running dry.
  static constexpr size_t kQueuedBlocks = 32;
  // Reads ahead and queued writes go in blocks of at most this size (the largest the buffer
  // pool keeps: larger ones are fresh, cleared storage); reads ahead start at `kFirstBlock`
  // after each short read.
  static constexpr size_t kBlock = 64 * 1024 - 1;
  static constexpr size_t kFirstBlock = 4 * 1024;
  static constexpr std::chrono::seconds kDrainTimeout{10};

  // `stream` is used on `home` only, by the two tasks this starts there; `relay` is where the
  // relay of this stream should run.
  PumpedStream(std::unique_ptr<net::Conn> stream, asio::any_io_executor home,
               asio::any_io_executor relay);
  ~PumpedStream() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // A pooled buffer of its own joins the queue as it is; anything else is copied.
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override;
  // The next block read ahead as it is, or (when the options ask for room around the bytes)
  // copied into a buffer that has it.
  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override;
  Status Close() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;
  // Whether a task on `home` still holds the stream: both end once it is closed and its queue
  // written out, or once its connection ended. Callable from any thread.
  bool Pumping() const { return shared_.use_count() > 1; }
  asio::any_io_executor HomeExecutor() const override { return relay_; }

 private:
  struct Shared;
  static Task<void> WriteOut(std::shared_ptr<Shared> shared);
  static Task<void> ReadAhead(std::shared_ptr<Shared> shared);

  // Waits for the next block read ahead into `rest_` unless it still holds bytes; fails at the
  // stream's end or on the read deadline.
  net::Awaitable<Status> NextBlock();
  // Queues one block for writing (at most `kBlock` bytes).
  net::Awaitable<Status> Queue(buf::IOBuffer block);

  std::shared_ptr<Shared> shared_;
  asio::any_io_executor relay_;
  net::Addr local_;
  net::Addr remote_;
  // What the last read did not take of its block.
  buf::IOBuffer rest_;
  net::ReadWaitOptions readOptions_;
  net::Deadline readDeadline_ = net::kNoDeadline;
  net::Deadline writeDeadline_ = net::kNoDeadline;
  bool closed_ = false;
};

}  // namespace tessik::transport::hysteria2
