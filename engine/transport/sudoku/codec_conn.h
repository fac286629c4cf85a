#pragma once
// Base of the Sudoku layers that change the bytes in both directions (the obfuscated streams
// and the record layer): the buffer forms go through their Read and Write instead of straight
// to the wrapped connection, and a half-close reaches the first layer below that can.

#include <cstring>
#include <optional>
#include <vector>

#include "common/net/conn.h"

namespace tessik::net {
class TcpConn;
}

namespace tessik::sudoku {

// A layer that passes bytes through unchanged: while it holds none of its own, a codec above it
// may read from (or write to) what it wraps directly, with the same result.
class passThrough {
 public:
  virtual ~passThrough() = default;
  virtual net::Conn* readThrough() const = 0;
  virtual net::Conn* writeThrough() const = 0;
};

// The plain socket beneath `conn`, found through pass-through layers (and a buffered reader
// that holds nothing), or nullptr. The codecs read and write it without a trip through the
// worker's queue when it has bytes or room at once; the search runs again while a layer on the
// way still holds bytes.
class socketBeneath {
 public:
  net::TcpConn* reader(net::Conn* conn);
  net::TcpConn* writer(net::Conn* conn);

 private:
  net::TcpConn* reader_ = nullptr;
  net::TcpConn* writer_ = nullptr;
  bool writerSought_ = false;
  bool readerFinal_ = false;  // nothing on the way can hold bytes again
};

class CodecConn : public net::ConnWrapper, public net::WriteCloser {
 public:
  using net::ConnWrapper::ConnWrapper;

  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return net::Conn::ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return net::Conn::WriteBuffer(std::move(buffer));
  }
  // Does nothing, successfully, when nothing below can half-close.
  Status CloseWrite() override {
    if (auto* wc = net::FindWriteCloser(inner_.get())) return wc->CloseWrite();
    return {};
  }
  // The wait for the socket beneath to become readable, when this layer and those below hold
  // no bytes that a read could hand out without it; nothing when they may, or when no socket
  // is found. A reader with nothing to do waits there holding no buffer of its own.
  virtual std::optional<net::Awaitable<Status>> waitIdle() { return std::nullopt; }
  // The decoded bytes this layer holds, first topped up from the socket beneath without waiting
  // until at least `want` are held or the socket has none now: what reads would hand out at
  // once, in order. Nothing where the layer cannot tell.
  virtual std::span<const uint8_t> heldNow(size_t want) {
    (void)want;
    return {};
  }
};

// A connection that stands for another one without owning it: closing it does nothing.
class borrowedConn final : public net::Conn, public passThrough {
 public:
  explicit borrowedConn(net::Conn* conn) : conn_(conn) {}
  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    return conn_->Read(buffer);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    return conn_->Write(bytes);
  }
  Status Close() override { return {}; }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return conn_; }
  net::Conn* readThrough() const override { return conn_; }
  net::Conn* writeThrough() const override { return conn_; }

 private:
  net::Conn* conn_;
};

// Bytes already taken from a stream, served before it: each read takes from the front, and
// the storage goes once all is served.
class replayBuffer {
 public:
  explicit replayBuffer(std::vector<uint8_t> bytes) : buf_(std::move(bytes)) {}
  bool empty() const { return off_ >= buf_.size(); }
  size_t take(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), buf_.size() - off_);
    std::memcpy(out.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      off_ = 0;
    }
    return n;
  }
  // What is left, handed over.
  std::vector<uint8_t> rest() {
    std::vector<uint8_t> out(buf_.begin() + static_cast<std::ptrdiff_t>(off_), buf_.end());
    buf_.clear();
    off_ = 0;
    return out;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace tessik::sudoku
