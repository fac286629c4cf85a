#pragma once
// A packet connection bound to one remote address, usable where a stream connection is
// expected: Read takes one packet (dropping its source), Write sends one packet to the bound
// address. The packet operations stay available and forward to the packet connection.

#include <memory>

#include "common/net/conn.h"

namespace tessik::net {

class BindPacketConn final : public Conn, public EnhancePacketConn {
 public:
  BindPacketConn(std::unique_ptr<EnhancePacketConn> pc, Addr remote);

  Awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  Awaitable<Result<size_t>> Write(std::span<const uint8_t> bytes) override;
  Awaitable<Result<ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes, const Addr& to) override;
  Awaitable<Result<WaitReadResult>> WaitReadFrom() override;
  Status Close() override;
  // The packet connection's local address, or UDP 0.0.0.0:0 when it has none.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return remote_; }
  Status SetDeadline(Deadline t) override;
  Status SetReadDeadline(Deadline t) override;
  Status SetWriteDeadline(Deadline t) override;
  Layer* Upstream() const override { return pc_.get(); }

 private:
  std::unique_ptr<EnhancePacketConn> pc_;
  Addr remote_;
};

// The packet connection is made an EnhancePacketConn first (packet adapters).
std::unique_ptr<Conn> NewBindPacketConn(std::unique_ptr<PacketConn> pc, Addr remote);

}  // namespace tessik::net
