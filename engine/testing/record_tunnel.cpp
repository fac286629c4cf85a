#include "testing/record_tunnel.h"

#include <cstdlib>

#include "common/runtime.h"
#include "testing/wait.h"

namespace tessik::testing {

RecordTunnel::RecordTunnel()
    : handler_([](std::unique_ptr<net::Conn> conn, constant::MetadataPtr) {
        return Echo(std::move(conn));
      }) {}
RecordTunnel::RecordTunnel(TcpHandler handler) : handler_(std::move(handler)) {}

Task<void> RecordTunnel::Echo(std::unique_ptr<net::Conn> conn) {
  std::vector<uint8_t> buffer(16 * 1024);
  for (;;) {
    auto n = co_await conn->Read(buffer);
    if (!n) break;
    if (!co_await conn->Write(std::span<const uint8_t>(buffer.data(), *n))) break;
  }
  (void)conn->Close();
}

Task<void> RecordTunnel::HandleTCPConn(std::unique_ptr<net::Conn> conn,
                                       constant::MetadataPtr metadata) {
  {
    std::lock_guard lock(mu_);
    connections_.push_back(metadata);
  }
  co_await handler_(std::move(conn), std::move(metadata));
}

void RecordTunnel::HandleUDPPacket(std::unique_ptr<constant::UDPPacket> packet,
                                   constant::MetadataPtr metadata) {
  {
    std::lock_guard lock(mu_);
    packets_.push_back(metadata);
  }
  net::Addr from = metadata->UDPAddr();
  if (!from.IsValid()) from = net::Addr::Domain(metadata->Host, metadata->DstPort);
  std::shared_ptr<constant::UDPPacket> shared(std::move(packet));
  Spawn(Workers::Default().Next(), [shared, from]() -> Task<void> {
    std::vector<uint8_t> payload(shared->Data().begin(), shared->Data().end());
    shared->Drop();
    (void)co_await shared->WriteBack(payload, from);
  });
}

constant::NatTable& RecordTunnel::NatTable() {
  std::abort();  // listeners never ask for it
}

std::vector<constant::MetadataPtr> RecordTunnel::Connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<constant::MetadataPtr> RecordTunnel::Packets() {
  std::lock_guard lock(mu_);
  return packets_;
}

bool RecordTunnel::WaitConnections(size_t n, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Connections().size() >= n; }, limit);
}

bool RecordTunnel::WaitPackets(size_t n, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Packets().size() >= n; }, limit);
}

}  // namespace tessik::testing
