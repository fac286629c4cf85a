#pragma once
// A QUIC stream of a TUIC connection as a stream connection that any worker may use.
//
// A QUIC connection and its streams live on the worker of their packet connection (`home`).
// The engine hands proxied connections to whatever worker relays them, so each operation runs
// on the home worker: in place when the caller is there, else as a task of it that the caller
// awaits. Closing is posted there when called elsewhere, and so is the stream's destruction.
//
// A round trip to the home worker costs each call a wake-up of two threads, which a relay
// pays on every chunk. So a write from elsewhere that the stream is known to take at once is
// posted and not awaited (the home worker publishes what the stream can take after each
// write it runs; a write beyond that waits as before, so flow control still holds the
// writer back). A failure of a posted write fails the next call. Reads hand out whole
// pooled chunks of what has arrived (a read waiter), fewer trips than the relay's blocks.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "common/run_on.h"
#include "common/runtime.h"
#include "component/quic/quic.h"

namespace tessik::tuic {

class StreamConn final : public net::Conn, public net::StreamReadWaiter {
 public:
  // `onClosed` runs once, after the stream was closed.
  StreamConn(asio::any_io_executor home, std::shared_ptr<quic::Stream> stream, net::Addr local,
             net::Addr remote, std::function<void()> onClosed);
  ~StreamConn() override;

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  bool InitializeReadWaiter(const net::ReadWaitOptions& options) override;
  net::Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override;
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
  // Writes posted to the home worker and what they may still queue there without waiting.
  struct Posted {
    std::mutex mu;
    uint64_t room = 0;     // the stream's WriteRoom after `applied` posted bytes were queued
    uint64_t applied = 0;  // posted bytes the home worker has queued (or dropped on failure)
    uint64_t posted = 0;   // bytes handed to posted writes
    std::optional<Error> failed;
  };
  static Task<Result<size_t>> WriteOn(std::shared_ptr<quic::Stream> stream,
                                      std::shared_ptr<Posted> posted,
                                      std::span<const uint8_t> bytes);
  // The stream keeps a pooled block of the caller's as it is.
  static Task<Status> WriteBufferOn(std::shared_ptr<quic::Stream> stream,
                                    std::shared_ptr<Posted> posted, buf::IOBuffer buffer);
  // Counts `n` bytes as posted when the stream is sure to take them whole (false: the caller
  // must wait for the stream instead); fails with what a posted write failed with.
  Result<bool> Reserve(uint64_t n);
  void Post(buf::IOBuffer buffer);
  // What the home worker tells writers after queueing `applied` posted bytes (`took`: how that
  // went) or after a write of its own.
  static void Publish(Posted& posted, quic::Stream& stream, uint64_t applied,
                      const Result<size_t>* took);
  bool PostsPending();
  Task<void> BehindPosts();
  // Runs `fn` on the home worker after the posted writes.
  void Soon(std::function<void()> fn);

  asio::any_io_executor home_;
  std::shared_ptr<quic::Stream> stream_;
  net::Addr local_;
  net::Addr remote_;
  std::function<void()> onClosed_;
  bool closed_ = false;
  std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
  net::ReadWaitOptions readOptions_;
};

}  // namespace tessik::tuic
