#pragma once
// A tunnel for listener tests: it records the metadata of every connection and packet it is
// handed and serves each connection itself (echo by default), so a test sees exactly what a
// listener made of a client's bytes. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "constant/adapters.h"

namespace tessik::testing {

class RecordTunnel final : public constant::Tunnel {
 public:
  // Serves one connection; the default echoes every byte back until the client ends.
  using TcpHandler =
      std::function<Task<void>(std::unique_ptr<net::Conn> conn, constant::MetadataPtr metadata)>;

  RecordTunnel();
  explicit RecordTunnel(TcpHandler handler);

  Task<void> HandleTCPConn(std::unique_ptr<net::Conn> conn,
                           constant::MetadataPtr metadata) override;
  // Records the packet and answers it at once with its own payload, from its destination.
  void HandleUDPPacket(std::unique_ptr<constant::UDPPacket> packet,
                       constant::MetadataPtr metadata) override;
  constant::NatTable& NatTable() override;

  std::vector<constant::MetadataPtr> Connections();
  std::vector<constant::MetadataPtr> Packets();
  // Waits (bounded) until at least `n` connections (packets) were handed over.
  bool WaitConnections(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool WaitPackets(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Echoes `conn` until it ends.
  static Task<void> Echo(std::unique_ptr<net::Conn> conn);

 private:
  TcpHandler handler_;
  std::mutex mu_;  // guards the two lists
  std::vector<constant::MetadataPtr> connections_;
  std::vector<constant::MetadataPtr> packets_;
};

}  // namespace tessik::testing
