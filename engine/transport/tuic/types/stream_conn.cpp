#include "transport/tuic/types/stream_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessik::tuic {

namespace {

// Whole pooled blocks: a relay then crosses to the home worker once per block.
constexpr size_t kReadChunk = 65535;

Task<Result<size_t>> ReadOn(std::shared_ptr<quic::Stream> stream, std::span<uint8_t> buffer) {
  co_return co_await stream->Read(buffer);
}

Task<Result<buf::IOBuffer>> ReadChunkOn(std::shared_ptr<quic::Stream> stream,
                                        net::ReadWaitOptions options) {
  buf::IOBuffer chunk = options.NewBuffer(kReadChunk);
  if (chunk.FreeLen() == 0) co_return Fail(ErrShortBuffer());
  auto n = co_await stream->Read(chunk.FreeBytes());
  if (!n) co_return Fail(n.error());
  chunk.Extend(*n);
  options.PostReturn(chunk);
  co_return chunk;
}

}  // namespace

StreamConn::StreamConn(asio::any_io_executor home, std::shared_ptr<quic::Stream> stream,
                       net::Addr local, net::Addr remote, std::function<void()> onClosed)
    : home_(std::move(home)),
      stream_(std::move(stream)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      onClosed_(std::move(onClosed)) {}

StreamConn::~StreamConn() {
  (void)Close();
  // The stream is destroyed on its own worker.
  Soon([stream = std::move(stream_)]() mutable { stream.reset(); });
}

net::Awaitable<Result<size_t>> StreamConn::Read(std::span<uint8_t> buffer) {
  return RunOn(home_, ReadOn(stream_, buffer));
}

Task<Result<size_t>> StreamConn::WriteOn(std::shared_ptr<quic::Stream> stream,
                                         std::shared_ptr<Posted> posted,
                                         std::span<const uint8_t> bytes) {
  auto n = co_await stream->Write(bytes);
  // (No lock held in a coroutine: GCC 12 may keep it past the co_return into the caller.)
  Publish(*posted, *stream, 0, nullptr);
  co_return n;
}

Task<Status> StreamConn::WriteBufferOn(std::shared_ptr<quic::Stream> stream,
                                       std::shared_ptr<Posted> posted, buf::IOBuffer buffer) {
  auto written = co_await stream->WriteBuffer(std::move(buffer));
  Publish(*posted, *stream, 0, nullptr);
  co_return written;
}

void StreamConn::Publish(Posted& posted, quic::Stream& stream, uint64_t applied,
                         const Result<size_t>* took) {
  std::lock_guard lock(posted.mu);
  posted.applied += applied;
  if (took != nullptr && !posted.failed) {
    if (!*took) {
      posted.failed = took->error();
    } else if (**took < applied) {
      // Cannot happen while only this connection writes the stream (see Reserve).
      posted.failed = Error::New("tuic: the stream took part of a write posted to it");
    }
  }
  posted.room = stream.WriteRoom();
}

void StreamConn::Post(buf::IOBuffer buffer) {
  asio::post(home_, [stream = stream_, posted = posted_, buffer = std::move(buffer)]() mutable {
    const uint64_t n = buffer.Len();
    // Taken whole (the stream keeps a pooled block as it is), as Reserve made sure.
    auto took = stream->TryWriteBuffer(buffer);
    buffer.Release();
    Publish(*posted, *stream, n, &took);
  });
}

Result<bool> StreamConn::Reserve(uint64_t n) {
  std::lock_guard lock(posted_->mu);
  if (posted_->failed) return Fail(*posted_->failed);
  // Each byte queued lowers the stream's room by at most two, so twice what is still on its
  // way there is sure to be taken whole.
  const uint64_t ahead = posted_->posted - posted_->applied + n;
  if (posted_->room < 2 * ahead) return false;
  posted_->posted += n;
  return true;
}

bool StreamConn::PostsPending() {
  std::lock_guard lock(posted_->mu);
  return posted_->posted != posted_->applied;
}

Task<void> StreamConn::BehindPosts() {
  // From the home worker itself, posted writes still queued there run first.
  if (PostsPending()) co_await asio::post(home_, asio::use_awaitable);
}

void StreamConn::Soon(std::function<void()> fn) {
  if (PostsPending()) {
    asio::post(home_, std::move(fn));
  } else {
    RunOnSoon(home_, std::move(fn));
  }
}

net::Awaitable<Result<size_t>> StreamConn::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) co_return size_t{0};
  auto current = co_await asio::this_coro::executor;
  if (!SameWorker(current, home_)) {
    auto posted = Reserve(bytes.size());
    if (!posted) co_return Fail(posted.error());
    if (*posted) {
      buf::IOBuffer copy = buf::IOBuffer::New(bytes.size());
      copy.Write(bytes);
      Post(std::move(copy));
      co_return bytes.size();
    }
  } else {
    co_await BehindPosts();
  }
  // (Named first: GCC 12 mishandles temporaries built inside an awaited call.)
  asio::any_io_executor home = home_;
  auto write = WriteOn(stream_, posted_, bytes);
  co_return co_await RunOn(std::move(home), std::move(write));
}

net::Awaitable<Status> StreamConn::WriteBuffer(buf::IOBuffer buffer) {
  if (buffer.IsEmpty()) co_return Status{};
  auto current = co_await asio::this_coro::executor;
  if (!SameWorker(current, home_)) {
    auto posted = Reserve(buffer.Len());
    if (!posted) {
      buffer.Release();
      co_return Fail(posted.error());
    }
    if (*posted) {
      // Only storage of its own goes along: a view (a wrapper's read-ahead, say) is gone
      // once this call returns.
      if (buffer.Managed() && buffer.Holders() == 0) {
        Post(std::move(buffer));
      } else {
        buf::IOBuffer copy = buf::IOBuffer::New(buffer.Len());
        copy.Write(buffer.Bytes());
        buffer.Release();
        Post(std::move(copy));
      }
      co_return Status{};
    }
  } else {
    co_await BehindPosts();
  }
  asio::any_io_executor home = home_;
  auto write = WriteBufferOn(stream_, posted_, std::move(buffer));
  co_return co_await RunOn(std::move(home), std::move(write));
}

bool StreamConn::InitializeReadWaiter(const net::ReadWaitOptions& options) {
  readOptions_ = options;
  return false;
}

net::Awaitable<Result<buf::IOBuffer>> StreamConn::WaitReadBuffer() {
  return RunOn(home_, ReadChunkOn(stream_, readOptions_));
}

Status StreamConn::Close() {
  if (closed_) return {};
  closed_ = true;
  Soon([stream = stream_, onClosed = std::move(onClosed_)] {
    (void)stream->SetWriteDeadline(net::Clock::now());
    (void)stream->Close();
    if (onClosed) onClosed();
  });
  return {};
}

void StreamConn::Reset(uint64_t code) {
  if (closed_) return;
  closed_ = true;
  Soon([stream = stream_, code, onClosed = std::move(onClosed_)] {
    stream->CancelRead(code);
    stream->CancelWrite(code);
    if (onClosed) onClosed();
  });
}

Status StreamConn::SetDeadline(net::Deadline t) {
  Soon([stream = stream_, t] { (void)stream->SetDeadline(t); });
  return {};
}

Status StreamConn::SetReadDeadline(net::Deadline t) {
  Soon([stream = stream_, t] { (void)stream->SetReadDeadline(t); });
  return {};
}

Status StreamConn::SetWriteDeadline(net::Deadline t) {
  Soon([stream = stream_, t] { (void)stream->SetWriteDeadline(t); });
  return {};
}

}  // namespace tessik::tuic
