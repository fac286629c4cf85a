#pragma once
// A request body fed by writes: what the caller writes into `Writer` is what the client reads
// from `Body`, with no buffer in between (a write returns once the client has taken all of its
// bytes). Closing `Writer` ends the body (a write still waiting fails); when the client drops
// `Body` (its request failed or ended), waiting and later writes fail with ErrClosedPipe().
// Both ends may be used from any thread.
//
// The HTTP/2 client does not read such a body: it attaches to its `BodySource` and copies each
// write straight from the writer's buffer into the frames it sends (one copy per byte, no
// buffer of its own in between).
//
// A write of a pool block (`WriteBuffer`, what a relay's copy does) returns at once instead: the
// block itself waits in the source, up to kQueuedBytes of them, so that the writer reads on
// while the client, on the connection's worker, takes several blocks in one turn; still one
// copy per byte, and no hand-over between the two threads for each block.

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/buf/io_buffer.h"
#include "common/httpclient/message.h"
#include "common/net/conn.h"
#include "common/sync/wakeup.h"

namespace tessik::httpclient {

// What the two ends share.
class BodySource {
 public:
  // --- the client's side
  // `ready` runs whenever a write brings bytes or the writer ends the body, on the writer's
  // thread with no lock of the source held. Set it before the first bytes are taken.
  void Attach(std::function<void()> ready);
  // Bytes waiting now; `ended` when the writer has closed and none wait.
  size_t Available(bool& ended);
  // Moves up to `n` waiting bytes to the end of `out`; returns how many. A write returns once
  // all of its bytes are taken.
  size_t TakeInto(std::vector<uint8_t>& out, size_t n);
  size_t TakeInto(std::span<uint8_t> out);
  // The client is done with the body: the write waiting and later ones fail with
  // ErrClosedPipe().
  void Abandon();
  // For clients that read bodies: at least one byte, or ErrEOF() once the writer closed.
  Task<Result<size_t>> Read(std::span<uint8_t> out);

  // --- the writer's side
  // The bytes of `head` then those of `rest`, as one piece of the body.
  Task<Result<size_t>> Write(std::span<const uint8_t> head, std::span<const uint8_t> rest);
  // The window of `buffer`, which the source keeps until it is taken: returns at once while
  // fewer than kQueuedBytes wait. A buffer over the caller's storage is written as above.
  Task<Status> WriteBuffer(buf::IOBuffer buffer);
  void CloseWrite();

 private:
  template <typename Copy>
  size_t Take(size_t n, Copy copy);
  void NotifyReady();

  // How much a writer of blocks may have waiting (a busy HTTP/2 client connection gathers up to
  // 256 KiB per write).
  static constexpr size_t kQueuedBytes = 256 * 1024;

  std::mutex mu_;  // guards everything below; never held across a suspension or a callback
  // Blocks written and not yet taken, in order; they come before `pending_`.
  std::deque<buf::IOBuffer> queued_;
  size_t queuedLen_ = 0;
  bool queueFull_ = false;  // a block writer waits for room
  // The waiting write's bytes not yet taken; they stay valid until it returns.
  std::array<std::span<const uint8_t>, 2> pending_{};
  size_t pendingLen_ = 0;
  bool writerClosed_ = false;
  bool cut_ = false;  // the writer closed while its write waited
  bool abandoned_ = false;
  // Shared, so that calling it after the lock needs no copy of the function.
  std::shared_ptr<const std::function<void()>> ready_;
  sync::Wakeup taken_;    // the writer waits on it
  sync::Wakeup arrived_;  // a reader (when not attached) waits on it
};

// The writing end: a stream whose reads fail and whose deadlines are the client's (the request's
// context bounds the exchange).
class BodyWriter final : public net::Conn {
 public:
  explicit BodyWriter(std::shared_ptr<BodySource> source) : source_(std::move(source)) {}
  ~BodyWriter() override { source_->CloseWrite(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // `head` and `rest` go as one write (a frame header and its payload, without joining them
  // first); returns the count of both.
  net::Awaitable<Result<size_t>> WriteParts(std::span<const uint8_t> head,
                                            std::span<const uint8_t> rest);
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  Status Close() override;
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Status SetDeadline(net::Deadline) override { return {}; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<BodySource> source_;
};

struct BodyPipe {
  std::unique_ptr<Reader> Body;
  std::unique_ptr<BodyWriter> Writer;
};

BodyPipe NewBodyPipe();

// The source behind a body made by NewBodyPipe; null for any other reader.
std::shared_ptr<BodySource> BodySourceOf(const Reader& body);

}  // namespace tessik::httpclient
