#include "transport/hysteria2/pumped_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/run_on.h"
#include "common/sync/channel.h"

namespace tessik::transport::hysteria2 {

using boost::asio::experimental::awaitable_operators::operator||;

struct PumpedStream::Shared {
  Shared(std::unique_ptr<net::Conn> s, asio::any_io_executor h)
      : stream(std::move(s)), home(std::move(h)) {}
  std::unique_ptr<net::Conn> stream;  // used on `home` only
  asio::any_io_executor home;
  sync::Channel<Block> out{kQueuedBlocks};
  sync::Channel<Block> in{kQueuedBlocks};
  std::mutex mu;  // guards the two errors
  std::optional<Error> writeError;
  std::optional<Error> readError;  // ErrEOF() at the stream's end
};

PumpedStream::PumpedStream(std::unique_ptr<net::Conn> stream, asio::any_io_executor home)
    : local_(stream->LocalAddr()), remote_(stream->RemoteAddr()) {
  shared_ = std::make_shared<Shared>(std::move(stream), home);
  Spawn(home, WriteOut(shared_));
  Spawn(home, ReadAhead(shared_));
}

PumpedStream::~PumpedStream() {
  (void)Close();
}

Task<void> PumpedStream::WriteOut(std::shared_ptr<Shared> shared) {
  for (;;) {
    auto block = co_await shared->out.Receive();
    if (!block) break;
    if (auto written = co_await shared->stream->Write(block->Bytes()); !written) {
      {
        std::lock_guard lock(shared->mu);
        shared->writeError = written.error();
      }
      shared->out.Close();
      break;
    }
  }
  // Closed and written out (or failed): the stream ends, and so does the reading ahead.
  (void)shared->stream->Close();
}

Task<void> PumpedStream::ReadAhead(std::shared_ptr<Shared> shared) {
  // Blocks start small and double while reads fill them, so that a stream waiting for bytes
  // holds little and a busy one moves large blocks.
  size_t want = kFirstBlock;
  for (;;) {
    Block block;
    block.bytes.reset(new uint8_t[want]);  // not cleared: the read fills what is used
    auto n = co_await shared->stream->Read(std::span(block.bytes.get(), want));
    if (!n) {
      {
        std::lock_guard lock(shared->mu);
        shared->readError = n.error();
      }
      break;
    }
    block.size = *n;
    want = *n == want ? std::min(want * 2, kBlock) : kFirstBlock;
    if (!co_await shared->in.Send(std::move(block))) break;
  }
  shared->in.Close();
}

net::Awaitable<Result<size_t>> PumpedStream::Read(std::span<uint8_t> buffer) {
  if (closed_) co_return Fail(ErrNetClosing());
  if (buffer.empty()) co_return 0;
  if (restAt_ == rest_.size) {
    std::optional<Block> block;
    const net::Deadline deadline = readDeadline_;
    if (deadline == net::kNoDeadline) {
      block = co_await shared_->in.Receive();
    } else {
      if (net::Clock::now() >= deadline) co_return Fail(ErrTimeout());
      auto which = co_await (shared_->in.Receive() || SleepUntil(deadline));
      if (which.index() == 1) co_return Fail(ErrTimeout());
      block = std::move(std::get<0>(which));
    }
    if (!block) {
      if (closed_) co_return Fail(ErrNetClosing());
      std::lock_guard lock(shared_->mu);
      co_return Fail(shared_->readError ? *shared_->readError : ErrNetClosing());
    }
    rest_ = std::move(*block);
    restAt_ = 0;
  }
  const size_t n = std::min(buffer.size(), rest_.size - restAt_);
  std::memcpy(buffer.data(), rest_.bytes.get() + restAt_, n);
  restAt_ += n;
  // A block read out is freed at once, not held while the stream idles.
  if (restAt_ == rest_.size) {
    rest_ = Block{};
    restAt_ = 0;
  }
  co_return n;
}

net::Awaitable<Result<size_t>> PumpedStream::Write(std::span<const uint8_t> bytes) {
  if (closed_) co_return Fail(ErrNetClosing());
  // Blocks of at most a read block's size, so that the queue holds a bounded amount.
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(kBlock, bytes.size() - at);
    Block block;
    block.bytes.reset(new uint8_t[n]);
    std::memcpy(block.bytes.get(), bytes.data() + at, n);
    block.size = n;
    Status queued;
    const net::Deadline deadline = writeDeadline_;
    if (deadline == net::kNoDeadline) {
      queued = co_await shared_->out.Send(std::move(block));
    } else {
      if (net::Clock::now() >= deadline) co_return Fail(ErrTimeout());
      auto which = co_await (shared_->out.Send(std::move(block)) || SleepUntil(deadline));
      if (which.index() == 1) co_return Fail(ErrTimeout());
      queued = std::get<0>(which);
    }
    if (!queued) {
      if (closed_) co_return Fail(ErrNetClosing());
      std::lock_guard lock(shared_->mu);
      co_return Fail(shared_->writeError ? *shared_->writeError : ErrNetClosing());
    }
    at += n;
  }
  co_return bytes.size();
}

Status PumpedStream::Close() {
  if (closed_) return {};
  closed_ = true;
  // What is queued still goes out, within a bound; the reading ahead stops now.
  RunOnSoon(shared_->home, [shared = shared_] {
    (void)shared->stream->SetWriteDeadline(net::Clock::now() + kDrainTimeout);
  });
  shared_->out.Close();
  shared_->in.Close();
  return {};
}

Status PumpedStream::SetDeadline(net::Deadline t) {
  readDeadline_ = t;
  writeDeadline_ = t;
  return {};
}

Status PumpedStream::SetReadDeadline(net::Deadline t) {
  readDeadline_ = t;
  return {};
}

Status PumpedStream::SetWriteDeadline(net::Deadline t) {
  writeDeadline_ = t;
  return {};
}

}  // namespace tessik::transport::hysteria2
