#pragma once
// Connection wrappers that run a function when something happens on a proxied connection:
// the outcome of the first write (proxy groups learn from it whether a member that deferred
// its handshake really works) and the close (the loopback detector forgets the connection).
// All three follow the wrapper contract of common/net/conn.h and forward what they do not
// change, chains and ResolveUDP included; they are used like the connections they wrap (one
// worker, one reader and one writer at a time), except that `Close` of the close-callback
// wrappers may race itself.

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "constant/adapters.h"

namespace tessik::callback {

// Told the error of the first write, or nothing when it succeeded.
using FirstWriteFunc = std::function<void(std::optional<Error>)>;
using CloseFunc = std::function<void()>;

// Forwards every stream operation of a proxied connection to the one it owns, a plain stream
// (`net::Conn`) or a proxied one; what a proxied connection adds (its chains) is the deriving
// class's.
template <typename Inner>
class ForwardingConn : public constant::Conn {
 public:
  explicit ForwardingConn(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

  net::Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    return inner_->Read(buffer);
  }
  net::Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override {
    return inner_->Write(bytes);
  }
  net::Awaitable<Status> ReadBuffer(buf::IOBuffer& buffer) override {
    return inner_->ReadBuffer(buffer);
  }
  net::Awaitable<Status> WriteBuffer(buf::IOBuffer buffer) override {
    return inner_->WriteBuffer(std::move(buffer));
  }
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }

 protected:
  std::unique_ptr<Inner> inner_;
};

// Forwards every operation of a proxied stream connection to the one it owns.
class ProxiedConnWrapper : public ForwardingConn<constant::Conn> {
 public:
  using ForwardingConn::ForwardingConn;

  void AppendToChains(const constant::ProxyAdapter& adapter) override {
    inner_->AppendToChains(adapter);
  }
  const constant::Chain& Chains() const override { return inner_->Chains(); }
  const constant::Chain& ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }
};

class firstWriteCallBackConn final : public ProxiedConnWrapper {
 public:
  firstWriteCallBackConn(std::unique_ptr<constant::Conn> inner, FirstWriteFunc callback)
      : ProxiedConnWrapper(std::move(inner)), callback_(std::move(callback)) {}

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

// Runs a function once; a caller that comes while it runs waits for it to end. Cheaper than
// std::call_once, whose completion always costs a futex wake, on a path taken per connection.
class CloseOnce {
 public:
  template <typename F>
  void Do(F&& f) {
    int expected = kIdle;
    if (state_.compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) {
      f();
      state_.store(kDone, std::memory_order_release);
      return;
    }
    // Two closes at once are rare; the loser waits out the winner's callback.
    while (state_.load(std::memory_order_acquire) != kDone) std::this_thread::yield();
  }

 private:
  static constexpr int kIdle = 0, kRunning = 1, kDone = 2;
  std::atomic<int> state_{kIdle};
};

// `F` is CloseFunc, or a callable kept in the wrapper itself (one allocation for both).
template <typename F = CloseFunc>
class closeCallbackConn final : public ProxiedConnWrapper {
 public:
  closeCallbackConn(std::unique_ptr<constant::Conn> inner, F close_func)
      : ProxiedConnWrapper(std::move(inner)), closeFunc_(std::move(close_func)) {}

  // Runs the close function on the first call only (a concurrent caller waits for it), then
  // closes the inner connection; every call closes the inner one and returns its result.
  Status Close() override {
    closeOnce_.Do([this] {
      if constexpr (std::is_same_v<F, CloseFunc>) {
        if (closeFunc_) closeFunc_();
      } else {
        closeFunc_();
      }
    });
    return inner_->Close();
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  F closeFunc_;
  CloseOnce closeOnce_;
};

// The same for a proxied packet connection.
template <typename Inner>
class ForwardingPacketConn : public constant::PacketConn {
 public:
  explicit ForwardingPacketConn(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    return inner_->ReadFrom(buffer);
  }
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override {
    return inner_->WaitReadFrom();
  }
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override {
    return inner_->WriteTo(bytes, to);
  }
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }

 protected:
  std::unique_ptr<Inner> inner_;
};

class closeCallbackPacketConn final : public ForwardingPacketConn<constant::PacketConn> {
 public:
  closeCallbackPacketConn(std::unique_ptr<constant::PacketConn> inner, CloseFunc close_func)
      : ForwardingPacketConn(std::move(inner)), closeFunc_(std::move(close_func)) {}

  Task<Status> ResolveUDP(context::ContextPtr ctx, constant::MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  // As closeCallbackConn::Close.
  Status Close() override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& adapter) override {
    inner_->AppendToChains(adapter);
  }
  const constant::Chain& Chains() const override { return inner_->Chains(); }
  const constant::Chain& ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 private:
  CloseFunc closeFunc_;
  CloseOnce closeOnce_;
};

std::unique_ptr<constant::Conn> NewFirstWriteCallBackConn(std::unique_ptr<constant::Conn> conn,
                                                          FirstWriteFunc callback);
std::unique_ptr<constant::Conn> NewCloseCallbackConn(std::unique_ptr<constant::Conn> conn,
                                                     CloseFunc close_func);
// The same with the callable kept in the wrapper itself, so that it needs no allocation of its
// own (the loopback detector wraps every direct connection).
template <typename F>
requires std::invocable<F&> && (!std::is_same_v<std::decay_t<F>, CloseFunc>)
std::unique_ptr<constant::Conn> NewCloseCallbackConn(std::unique_ptr<constant::Conn> conn,
                                                     F close_func) {
  return std::make_unique<closeCallbackConn<std::decay_t<F>>>(std::move(conn),
                                                               std::move(close_func));
}
std::unique_ptr<constant::PacketConn> NewCloseCallbackPacketConn(
    std::unique_ptr<constant::PacketConn> conn, CloseFunc close_func);

}  // namespace tessik::callback
