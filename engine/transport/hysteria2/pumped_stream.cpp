#include "transport/hysteria2/pumped_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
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
  sync::Channel<buf::IOBuffer> out{kQueuedBlocks};
  // A writer that found `out` full waits here for it to drain to half, so that it is woken
  // once per half a queue rather than once per block (a wake-up costs the connection's
  // worker, the busier of the two, a system call). Closed with `out`.
  sync::Channel<bool> room{1};
  sync::Channel<buf::IOBuffer> in{kQueuedBlocks};
  std::mutex mu;  // guards the two errors
  std::optional<Error> writeError;
  std::optional<Error> readError;  // ErrEOF() at the stream's end
};

asio::any_io_executor RelayWorkerBeside(const asio::any_io_executor& home) {
  Workers& workers = Workers::Default();
  for (size_t i = 0; i < workers.Size(); ++i) {
    auto executor = workers.Next();
    if (!SameWorker(executor, home)) return executor;
  }
  return home;
}

PumpedStream::PumpedStream(std::unique_ptr<net::Conn> stream, asio::any_io_executor home,
                           asio::any_io_executor relay)
    : relay_(std::move(relay)), local_(stream->LocalAddr()), remote_(stream->RemoteAddr()) {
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
    if (shared->out.Size() <= kQueuedBlocks / 2) (void)shared->room.TrySend(true);
    if (auto written = co_await shared->stream->WriteBuffer(std::move(*block)); !written) {
      {
        std::lock_guard lock(shared->mu);
        shared->writeError = written.error();
      }
      shared->out.Close();
      shared->room.Close();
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
    buf::IOBuffer block = buf::IOBuffer::New(want);
    if (auto read = co_await shared->stream->ReadBuffer(block); !read) {
      {
        std::lock_guard lock(shared->mu);
        shared->readError = read.error();
      }
      break;
    }
    want = block.Len() == want ? std::min(want * 2, kBlock) : kFirstBlock;
    if (!co_await shared->in.Send(std::move(block))) break;
  }
  shared->in.Close();
}

net::Awaitable<Status> PumpedStream::NextBlock() {
  if (closed_) co_return Fail(ErrNetClosing());
  if (!rest_.IsEmpty()) co_return Status{};
  std::optional<buf::IOBuffer> block;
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
  co_return Status{};
}

net::Awaitable<Result<size_t>> PumpedStream::Read(std::span<uint8_t> buffer) {
  if (closed_) co_return Fail(ErrNetClosing());
  if (buffer.empty()) co_return 0;
  if (auto next = co_await NextBlock(); !next) co_return Fail(next.error());
  const size_t n = rest_.Read(buffer);
  // A block read out is freed at once, not held while the stream idles.
  if (rest_.IsEmpty()) rest_.Release();
  co_return n;
}

bool PumpedStream::InitializeReadWaiter(const net::ReadWaitOptions& options) {
  readOptions_ = options;
  return false;
}

net::Awaitable<Result<buf::IOBuffer>> PumpedStream::WaitReadBuffer() {
  if (auto next = co_await NextBlock(); !next) co_return Fail(next.error());
  if (!readOptions_.NeedHeadroom() && readOptions_.mtu == 0) co_return std::move(rest_);
  buf::IOBuffer chunk = readOptions_.NewBuffer(rest_.Len());
  if (chunk.FreeLen() == 0) co_return Fail(ErrShortBuffer());
  chunk.Extend(rest_.Read(chunk.FreeBytes()));
  readOptions_.PostReturn(chunk);
  if (rest_.IsEmpty()) rest_.Release();
  co_return chunk;
}

net::Awaitable<Status> PumpedStream::Queue(buf::IOBuffer block) {
  const net::Deadline deadline = writeDeadline_;
  while (!shared_->out.TrySend(std::move(block))) {
    if (shared_->out.IsClosed()) {
      if (closed_) co_return Fail(ErrNetClosing());
      std::lock_guard lock(shared_->mu);
      co_return Fail(shared_->writeError ? *shared_->writeError : ErrNetClosing());
    }
    // Full: wait until it has drained to half (a token left from before only sends us round
    // once more).
    if (deadline == net::kNoDeadline) {
      (void)co_await shared_->room.Receive();
    } else {
      if (net::Clock::now() >= deadline) co_return Fail(ErrTimeout());
      auto which = co_await (shared_->room.Receive() || SleepUntil(deadline));
      if (which.index() == 1) co_return Fail(ErrTimeout());
    }
  }
  co_return Status{};
}

net::Awaitable<Result<size_t>> PumpedStream::Write(std::span<const uint8_t> bytes) {
  if (closed_) co_return Fail(ErrNetClosing());
  // Blocks of at most a read block's size, so that the queue holds a bounded amount.
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(kBlock, bytes.size() - at);
    buf::IOBuffer block = buf::IOBuffer::New(n);
    block.Write(bytes.subspan(at, n));
    if (auto queued = co_await Queue(std::move(block)); !queued) co_return Fail(queued.error());
    at += n;
  }
  co_return bytes.size();
}

net::Awaitable<Status> PumpedStream::WriteBuffer(buf::IOBuffer buffer) {
  if (closed_) co_return Fail(ErrNetClosing());
  if (buffer.IsEmpty()) co_return Status{};
  // Only pooled storage of its own may outlive this call (a view is the caller's), and only
  // a block's worth keeps the queue bounded.
  if (buffer.Managed() && buffer.Holders() == 0 && buffer.Len() <= kBlock) {
    co_return co_await Queue(std::move(buffer));
  }
  auto written = co_await Write(buffer.Bytes());
  buffer.Release();
  if (!written) co_return Fail(written.error());
  co_return Status{};
}

Status PumpedStream::Close() {
  if (closed_) return {};
  closed_ = true;
  // What is queued still goes out, within a bound; the reading ahead stops now.
  RunOnSoon(shared_->home, [shared = shared_] {
    (void)shared->stream->SetWriteDeadline(net::Clock::now() + kDrainTimeout);
  });
  shared_->out.Close();
  shared_->room.Close();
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
