#pragma once
// A stream of a session that keeps its state on one worker (its home), usable from any worker:
// reads and writes run there, Close is posted there, and the stream itself is released there.
// Deadlines do nothing: the session's own keep-alive bounds its streams. A read waiter whose
// chunks come from the stream's waiter on its home, once it has bytes: an idle copy from it
// then holds no chunk of its own while it waits.

#include <memory>
#include <utility>

#include "common/net/conn.h"
#include "common/net/read_waiter.h"
#include "common/run_on.h"

namespace tessik::net {

class HomeConn final : public Conn, public StreamReadWaiter {
 public:
  // Takes the stream's addresses as they are now, on the caller's worker.
  HomeConn(asio::any_io_executor home, std::unique_ptr<Conn> conn)
      : local_(conn->LocalAddr()),
        remote_(conn->RemoteAddr()),
        home_(std::move(home)),
        conn_(std::move(conn)) {}
  ~HomeConn() override {
    (void)Close();
    RunOnSoon(home_, [c = std::shared_ptr<Conn>(std::move(conn_))] {});
  }

  Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    co_return co_await RunOn(home_, conn_->Read(buffer));
  }
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    co_return co_await RunOn(home_, conn_->Write(bytes));
  }
  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    options_ = options;
    return false;
  }
  Awaitable<Result<buf::IOBuffer>> WaitReadBuffer() override {
    co_return co_await RunOn(home_, NextChunkAtHome(conn_.get(), options_));
  }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    RunOnSoon(home_, [c = conn_.get()] { (void)c->Close(); });
    return {};
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(Deadline) override { return {}; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }

 private:
  Addr local_, remote_;
  // Runs on the home worker: the stream's own waiter (idle wait first) when it has one, else a
  // chunk read there.
  static Awaitable<Result<buf::IOBuffer>> NextChunkAtHome(Conn* conn, ReadWaitOptions options) {
    if (auto* waiter = FindStreamReadWaiter(conn)) {
      waiter->InitializeReadWaiter(options);
      if (auto idle = waiter->WaitIdle()) {
        if (auto s = co_await std::move(*idle); !s) co_return Fail(s.error());
      }
      co_return co_await waiter->WaitReadBuffer();
    }
    buf::IOBuffer chunk = options.NewBuffer(kStreamChunkSize);
    if (auto s = co_await conn->ReadBuffer(chunk); !s) co_return Fail(s.error());
    options.PostReturn(chunk);
    co_return chunk;
  }

  asio::any_io_executor home_;
  std::unique_ptr<Conn> conn_;
  ReadWaitOptions options_;
  bool closed_ = false;
};

}  // namespace tessik::net
