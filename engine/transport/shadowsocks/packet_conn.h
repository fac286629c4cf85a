#pragma once
// The frame of the Shadowsocks packet wrappers: every datagram sent is sealed into a pooled
// 65536-byte buffer and handed on; every datagram received is opened in place and its
// plaintext handed out. Subclasses give the two codec steps. Owns the packet connection
// beneath; keeps no state between datagrams.

#include <memory>
#include <span>

#include "common/net/conn.h"

namespace tessik::shadowsocks {

inline constexpr size_t kPacketBufferSize = 65536;

// Owns an enhanced packet connection and forwards what a wrapper does not change.
class EnhancePacketConnWrapper : public net::EnhancePacketConn {
 public:
  explicit EnhancePacketConnWrapper(std::unique_ptr<net::EnhancePacketConn> inner)
      : inner_(std::move(inner)) {}

  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return inner_.get(); }

 protected:
  std::unique_ptr<net::EnhancePacketConn> inner_;
};

class CodecPacketConn : public EnhancePacketConnWrapper {
 public:
  using EnhancePacketConnWrapper::EnhancePacketConnWrapper;

  // One datagram into `buffer`: its plaintext moved to the start.
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  // Sends the sealed payload to `to`; gives the payload's length.
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override;
  // The plaintext as a view into the datagram's own buffer.
  net::Awaitable<Result<net::WaitReadResult>> WaitReadFrom() override;

 protected:
  // Seals `payload` into `dst`; gives the datagram (a prefix of `dst`).
  virtual Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst,
                                          std::span<const uint8_t> payload) const = 0;
  // Opens `datagram` in place; gives the plaintext (a part of `datagram`).
  virtual Result<std::span<uint8_t>> Open(std::span<uint8_t> datagram) const = 0;
  // The smallest buffer ReadFrom accepts.
  virtual size_t MinReadBuffer() const { return 0; }
};

// The packet wrapper of one kind of method. The method's own namespace gives, found by
// argument-dependent lookup, `Pack` (dst, payload, method), `UnpackInplace` (datagram, method)
// and `MinPacketBuffer` (method), the smallest buffer its ReadFrom takes.
template <typename Method>
class MethodPacketConn final : public CodecPacketConn {
 public:
  MethodPacketConn(std::unique_ptr<net::EnhancePacketConn> inner,
                   std::shared_ptr<const Method> method)
      : CodecPacketConn(std::move(inner)), method_(std::move(method)) {}

 private:
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst,
                                  std::span<const uint8_t> payload) const override {
    return Pack(dst, payload, *method_);
  }
  Result<std::span<uint8_t>> Open(std::span<uint8_t> datagram) const override {
    return UnpackInplace(datagram, *method_);
  }
  size_t MinReadBuffer() const override { return MinPacketBuffer(*method_); }

  std::shared_ptr<const Method> method_;
};

}  // namespace tessik::shadowsocks
