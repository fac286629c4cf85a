#pragma once
// A QUIC stream of a TUIC connection as a stream connection that any worker may use.
//
// A QUIC connection and its streams live on the worker of their packet connection (`home`).
// The engine hands proxied connections to whatever worker relays them, so each operation runs
// on the home worker: in place when the caller is there, else as a task of it that the caller
// awaits. Closing is posted there when called elsewhere, and so is the stream's destruction.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "common/net/conn.h"
#include "common/run_on.h"
#include "common/runtime.h"
#include "component/quic/quic.h"

namespace tessik::tuic {

class StreamConn final : public net::Conn {
 public:
  // `onClosed` runs once, after the stream was closed.
  StreamConn(asio::any_io_executor home, std::shared_ptr<quic::Stream> stream, net::Addr local,
             net::Addr remote, std::function<void()> onClosed);
  ~StreamConn() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // The write deadline passes at once (a write blocked by flow control gives up), reading
  // stops and the sending side ends after what was written.
  Status Close() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

  // Abandons both directions with a stream error code instead of ending them in order.
  void Reset(uint64_t code);
  // The bytes already received, not taken (home worker only).
  size_t Peek(std::span<uint8_t> buffer) const { return stream_->Peek(buffer); }
  const asio::any_io_executor& Home() const { return home_; }

 private:
  asio::any_io_executor home_;
  std::shared_ptr<quic::Stream> stream_;
  net::Addr local_;
  net::Addr remote_;
  std::function<void()> onClosed_;
  bool closed_ = false;
};

}  // namespace tessik::tuic
