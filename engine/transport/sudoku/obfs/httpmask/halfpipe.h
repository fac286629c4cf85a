#pragma once
// A connected pair of in-memory stream ends whose two directions shut apart: what one end
// writes the other reads, nothing is buffered (a write returns once the reader took all of
// it), and shutting one end's write side ends the other end's reads while the other
// direction goes on. The tunnel server joins a split session's many HTTP requests to one
// stream with it. Both ends are safe to use from any thread.

#include <memory>
#include <utility>

#include "common/net/conn.h"

namespace tessik::sudoku::httpmask {

class halfPipeConn final : public net::Conn, public net::WriteCloser {
 public:
  halfPipeConn(std::unique_ptr<net::Conn> reader, std::unique_ptr<net::Conn> writer)
      : reader_(std::move(reader)), writer_(std::move(writer)) {}
  ~halfPipeConn() override { (void)Close(); }

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    return reader_->Read(buffer);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    return writer_->Write(bytes);
  }
  // This end's reads fail with the closed-pipe error, and the other end's writes.
  Status CloseRead() { return reader_->Close(); }
  // The other end's reads report end of stream; this end's writes fail.
  Status CloseWrite() override { return writer_->Close(); }
  Status Close() override {
    (void)CloseRead();
    (void)CloseWrite();
    return {};
  }
  net::Addr LocalAddr() const override { return reader_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return reader_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Status SetReadDeadline(net::Deadline t) override { return reader_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return writer_->SetWriteDeadline(t); }

 private:
  std::unique_ptr<net::Conn> reader_;
  std::unique_ptr<net::Conn> writer_;
};

std::pair<std::unique_ptr<halfPipeConn>, std::unique_ptr<halfPipeConn>> newHalfPipe();

}  // namespace tessik::sudoku::httpmask
