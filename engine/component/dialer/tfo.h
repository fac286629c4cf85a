#pragma once
// TCP fast open: a lazy connection that dials on its first write and sends the written bytes
// with the connection request. Until then it holds the caller's deadlines and applies them to
// the real connection once it exists.
// Like every connection, it belongs to the worker that created it.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/platform_dialer.h"
#include "common/sync/channel.h"
#include "context/context.h"

namespace tessik::dialer {

// "unexpected EOF": a read that gave up waiting for the dial.
const Error& ErrUnexpectedEOF();

// How long after its creation a fast-open connection may still dial.
inline constexpr std::chrono::seconds kTfoDialTimeout{5};

class TfoConn final : public net::Conn, public net::EarlyConn, public net::ReadDeadlineNeed {
 public:
  // Opens the real connection, sending `first` with it.
  using DialFunc = std::function<Task<Result<std::unique_ptr<net::Conn>>>(
      context::ContextPtr ctx, std::span<const uint8_t> first)>;

  explicit TfoConn(DialFunc dialFn, std::chrono::steady_clock::duration timeout = kTfoDialTimeout);
  ~TfoConn() override;

  // Before the dial: dials with `bytes` and reports them all written, or fails with the dial's
  // error (a write deadline that passes first: ErrTimeout()).
  Task<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  // Before the dial: waits for it; ErrUnexpectedEOF() when the dial window ends first,
  // ErrTimeout() when a read deadline passes first.
  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  Status Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetDeadline(net::Deadline t) override;
  Status SetReadDeadline(net::Deadline t) override;
  Status SetWriteDeadline(net::Deadline t) override;

  net::Layer* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return conn_ != nullptr; }
  bool WriterReplaceable() const override { return conn_ != nullptr; }
  bool NeedHandshake() const override { return conn_ == nullptr; }
  bool NeedAdditionalReadDeadline() const override { return conn_ == nullptr; }

  // Opens the real connection with `first`; on success the connection takes the held
  // deadlines and a waiting reader is woken.
  Task<Status> Dial(std::span<const uint8_t> first);

 private:
  std::unique_ptr<net::Conn> conn_;
  bool closed_ = false;
  sync::Channel<bool> dialed_{1};
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  DialFunc dialFn_;
  net::Deadline readDeadline_ = net::kNoDeadline;
  net::Deadline writeDeadline_ = net::kNoDeadline;
  // Wakes a read that waits for the dial, so it sees a new deadline or the close.
  context::CancelFunc wakeReader_;
};

// A fast-open connection for `network` and `address` through a copy of `dialer` (with its
// keep-alive and control steps). Never fails; the caller's context is not used: the dial
// window of kTfoDialTimeout bounds the dial and a read waiting for it.
std::unique_ptr<net::Conn> dialTFO(context::ContextPtr ctx, std::string_view network,
                                   std::string_view address, const net::PlatformDialer& dialer);

}  // namespace tessik::dialer
