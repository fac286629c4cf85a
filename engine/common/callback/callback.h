#pragma once
// Connection wrappers that run a function when something happens on a proxied connection:
// the outcome of the first write (proxy groups learn from it whether a member that deferred
// its handshake really works) and the close (the loopback detector forgets the connection).
// All three follow the wrapper contract of common/net/conn.h and forward what they do not
// change; they are used like the connections they wrap (one worker, one reader and one
// writer at a time), except that `Close` of the close-callback wrappers may race itself.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"

namespace tessik::callback {

// Told the error of the first write, or nothing when it succeeded.
using FirstWriteFunc = std::function<void(std::optional<Error>)>;
using CloseFunc = std::function<void()>;

class firstWriteCallBackConn final : public net::ConnWrapper {
 public:
  firstWriteCallBackConn(std::unique_ptr<net::Conn> inner, FirstWriteFunc callback)
      : ConnWrapper(std::move(inner)), callback_(std::move(callback)) {}

  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override;
  bool ReaderReplaceable() const override { return true; }
  // A copy may write around this wrapper only once the callback has had its write.
  bool WriterReplaceable() const override { return written_; }

 private:
  void AfterWrite(const std::optional<Error>& error);

  FirstWriteFunc callback_;
  bool written_ = false;  // one writer at a time, so a plain flag
};

class closeCallbackConn final : public net::ConnWrapper {
 public:
  closeCallbackConn(std::unique_ptr<net::Conn> inner, CloseFunc close_func)
      : ConnWrapper(std::move(inner)), closeFunc_(std::move(close_func)) {}

  // Runs the close function on the first call only (a concurrent caller waits for it), then
  // closes the inner connection; every call closes the inner one and returns its result.
  Status Close() override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  CloseFunc closeFunc_;
  std::once_flag closeOnce_;
};

// Offers the engine's zero-copy packet read whatever it wraps: forwarded when the inner
// connection has it, else one `ReadFrom` into a pooled packet buffer.
class closeCallbackPacketConn final : public net::EnhancePacketConn {
 public:
  closeCallbackPacketConn(std::unique_ptr<net::PacketConn> inner, CloseFunc close_func)
      : inner_(std::move(inner)), closeFunc_(std::move(close_func)) {}

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    return inner_->ReadFrom(buffer);
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    return inner_->WriteTo(bytes, to);
  }
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override;
  Status Close() override;
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::unique_ptr<net::PacketConn> inner_;
  CloseFunc closeFunc_;
  std::once_flag closeOnce_;
};

std::unique_ptr<net::Conn> NewFirstWriteCallBackConn(std::unique_ptr<net::Conn> conn,
                                                     FirstWriteFunc callback);
std::unique_ptr<net::Conn> NewCloseCallbackConn(std::unique_ptr<net::Conn> conn,
                                                CloseFunc close_func);
std::unique_ptr<net::PacketConn> NewCloseCallbackPacketConn(std::unique_ptr<net::PacketConn> conn,
                                                            CloseFunc close_func);

}  // namespace tessik::callback
