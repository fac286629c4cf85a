#pragma once
// A proxied stream for a relay on another worker than the stream's QUIC connection (`home`).
//
// Called across workers, every read and write of the stream is a task sent to the connection's
// worker and awaited back, so the relay and the connection take turns per block and each
// waits out the other's queue. Here two tasks on the connection's worker move the bytes
// instead: one writes out what the relay's writes queued (up to `kQueuedBlocks` blocks), the
// other reads ahead as much for the relay's reads. Writes so complete once queued, and a
// failure of the stream surfaces at the next write.
//
// `Close` stops the reading at once; what was queued is still written, then the stream ends
// with FIN. A peer that takes none of it for `kDrainTimeout` gets the stream closed unwritten.

#include <chrono>
#include <memory>

#include "common/net/conn.h"
#include "common/runtime.h"

namespace tessik::transport::hysteria2 {

class PumpedStream final : public net::Conn {
 public:
  static constexpr size_t kQueuedBlocks = 8;
  // Reads ahead and queued writes go in blocks of at most this size; reads ahead start at
  // `kFirstBlock` after each short read.
  static constexpr size_t kBlock = 64 * 1024;
  static constexpr size_t kFirstBlock = 4 * 1024;
  static constexpr std::chrono::seconds kDrainTimeout{10};

  // `stream` is used on `home` only, by the two tasks this starts there.
  PumpedStream(std::unique_ptr<net::Conn> stream, asio::any_io_executor home);
  ~PumpedStream() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  Status Close() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

 private:
  // `size` bytes, allocated uncleared (clearing 64 KiB per block showed in the profile).
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    std::span<const uint8_t> Bytes() const { return {bytes.get(), size}; }
  };
  struct Shared;
  static Task<void> WriteOut(std::shared_ptr<Shared> shared);
  static Task<void> ReadAhead(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  net::Addr local_;
  net::Addr remote_;
  // The block the last read did not take in full, and how much of it was taken.
  Block rest_;
  size_t restAt_ = 0;
  net::Deadline readDeadline_ = net::kNoDeadline;
  net::Deadline writeDeadline_ = net::kNoDeadline;
  bool closed_ = false;
};

}  // namespace tessik::transport::hysteria2
