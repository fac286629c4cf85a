#include "common/net/bind_packet_conn.h"

#include "common/net/packet/packet.h"

namespace tessik::net {

BindPacketConn::BindPacketConn(std::unique_ptr<EnhancePacketConn> pc, Addr remote)
    : pc_(std::move(pc)), remote_(std::move(remote)) {}

std::unique_ptr<Conn> NewBindPacketConn(std::unique_ptr<PacketConn> pc, Addr remote) {
  return std::make_unique<BindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)),
                                          std::move(remote));
}

Awaitable<Result<size_t>> BindPacketConn::Read(std::span<uint8_t> buffer) {
  auto r = co_await pc_->ReadFrom(buffer);
  if (!r) co_return Fail(r.error());
  co_return r->n;
}

Awaitable<Result<size_t>> BindPacketConn::Write(std::span<const uint8_t> bytes) {
  return pc_->WriteTo(bytes, remote_);
}

Awaitable<Result<ReadFromResult>> BindPacketConn::ReadFrom(std::span<uint8_t> buffer) {
  return pc_->ReadFrom(buffer);
}
Awaitable<Result<size_t>> BindPacketConn::WriteTo(std::span<const uint8_t> bytes, const Addr& to) {
  return pc_->WriteTo(bytes, to);
}
Awaitable<Result<WaitReadResult>> BindPacketConn::WaitReadFrom() {
  return pc_->WaitReadFrom();
}
Status BindPacketConn::Close() {
  return pc_->Close();
}

Addr BindPacketConn::LocalAddr() const {
  Addr local = pc_->LocalAddr();
  if (!local.IsValid()) return Addr::Udp(IpAddr::V4Any(), 0);
  return local;
}

Status BindPacketConn::SetDeadline(Deadline t) {
  return pc_->SetDeadline(t);
}
Status BindPacketConn::SetReadDeadline(Deadline t) {
  return pc_->SetReadDeadline(t);
}
Status BindPacketConn::SetWriteDeadline(Deadline t) {
  return pc_->SetWriteDeadline(t);
}

}  // namespace tessik::net
