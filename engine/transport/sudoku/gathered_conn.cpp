#include "transport/sudoku/gathered_conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <vector>

#include "transport/smux/stream_queue.h"

namespace tessik::sudoku {

namespace {

struct Shared {
  std::unique_ptr<net::Conn> conn;
  std::vector<uint8_t> batch;  // written here, not yet handed below
  bool writing = false;        // the writing task holds a batch below
  bool closed = false;
  bool closeAfterDrain = false;  // closed while a batch was going out: that task closes below
  std::optional<Error> failed;  // the write below that failed
  smux::Doorbell sent;          // a batch went out (or the connection ended)

  // Hands batches below until none is left; the first failure closes the connection.
  static Task<void> drain(std::shared_ptr<Shared> self) {
    // Behind every coroutine that is ready on this worker now, so that the frames they write in
    // this turn join the first batch too.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::vector<uint8_t> out;
    while ((!self->closed || self->closeAfterDrain) && !self->batch.empty()) {
      out.swap(self->batch);
      auto n = co_await self->conn->Write(out);
      out.clear();
      if (!n) {
        if (!self->failed) self->failed = n.error();
        self->closed = true;
        self->closeAfterDrain = false;
        self->closeBelow();
        break;
      }
      self->sent.Ring();
    }
    self->writing = false;
    if (self->closeAfterDrain) {
      self->closeAfterDrain = false;
      self->closeBelow();
    }
    self->sent.Ring();
  }

  // Writes already reported done still go out when the connection is closed behind them (a
  // stream's last bytes, its close frame), as a socket sends what it holds after a close; the
  // task writing them closes below when done, within kCloseFlushTimeout on a peer that stalls.
  void close() {
    if (closed) return;
    closed = true;
    if (writing) {
      closeAfterDrain = true;
      (void)conn->SetWriteDeadline(net::DeadlineAfter(kCloseFlushTimeout));
      return;
    }
    closeBelow();
  }

  void closeBelow() {
    batch.clear();
    batch.shrink_to_fit();
    (void)conn->Close();
  }
};

class GatheredConn final : public net::Conn {
 public:
  explicit GatheredConn(std::unique_ptr<net::Conn> conn) : shared_(std::make_shared<Shared>()) {
    shared_->conn = std::move(conn);
  }
  ~GatheredConn() override { shared_->close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    return shared_->conn->Read(buffer);
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return shared_->conn->ReadBuffer(buffer);
  }

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    auto& s = *shared_;
    if (bytes.empty()) co_return size_t{0};
    while (!s.closed && s.batch.size() + bytes.size() > kGatherLimit && !s.batch.empty())
      co_await s.sent.Wait();
    if (s.closed) co_return Fail(s.failed ? *s.failed : ErrNetClosing());
    s.batch.insert(s.batch.end(), bytes.begin(), bytes.end());
    if (!s.writing) {
      s.writing = true;
      Spawn(co_await asio::this_coro::executor, Shared::drain(shared_));
    }
    co_return bytes.size();
  }

  Status Close() override {
    shared_->close();
    return {};
  }
  Layer* Upstream() const override { return shared_->conn.get(); }
  bool ReaderReplaceable() const override { return true; }
  net::Addr LocalAddr() const override { return shared_->conn->LocalAddr(); }
  net::Addr RemoteAddr() const override { return shared_->conn->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return shared_->conn->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return shared_->conn->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return shared_->conn->SetWriteDeadline(t); }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<net::Conn> NewGatheredConn(std::unique_ptr<net::Conn> conn) {
  return std::make_unique<GatheredConn>(std::move(conn));
}

}  // namespace tessik::sudoku
