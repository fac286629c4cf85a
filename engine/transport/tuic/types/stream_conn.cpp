#include "transport/tuic/types/stream_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessik::tuic {

namespace {

Task<Result<size_t>> ReadOn(std::shared_ptr<quic::Stream> stream, std::span<uint8_t> buffer) {
  co_return co_await stream->Read(buffer);
}

Task<Result<size_t>> WriteOn(std::shared_ptr<quic::Stream> stream, std::span<const uint8_t> bytes) {
  co_return co_await stream->Write(bytes);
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
  RunOnSoon(home_, [stream = std::move(stream_)]() mutable { stream.reset(); });
}

net::Awaitable<Result<size_t>> StreamConn::Read(std::span<uint8_t> buffer) {
  return RunOn(home_, ReadOn(stream_, buffer));
}

net::Awaitable<Result<size_t>> StreamConn::Write(std::span<const uint8_t> bytes) {
  return RunOn(home_, WriteOn(stream_, bytes));
}

Status StreamConn::Close() {
  if (closed_) return {};
  closed_ = true;
  RunOnSoon(home_, [stream = stream_, onClosed = std::move(onClosed_)] {
    (void)stream->SetWriteDeadline(net::Clock::now());
    (void)stream->Close();
    if (onClosed) onClosed();
  });
  return {};
}

void StreamConn::Reset(uint64_t code) {
  if (closed_) return;
  closed_ = true;
  RunOnSoon(home_, [stream = stream_, code, onClosed = std::move(onClosed_)] {
    stream->CancelRead(code);
    stream->CancelWrite(code);
    if (onClosed) onClosed();
  });
}

Status StreamConn::SetDeadline(net::Deadline t) {
  RunOnSoon(home_, [stream = stream_, t] { (void)stream->SetDeadline(t); });
  return {};
}

Status StreamConn::SetReadDeadline(net::Deadline t) {
  RunOnSoon(home_, [stream = stream_, t] { (void)stream->SetReadDeadline(t); });
  return {};
}

Status StreamConn::SetWriteDeadline(net::Deadline t) {
  RunOnSoon(home_, [stream = stream_, t] { (void)stream->SetWriteDeadline(t); });
  return {};
}

}  // namespace tessik::tuic
