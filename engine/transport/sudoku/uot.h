#pragma once
// UDP over one Sudoku stream: each datagram as address length (2), payload length (2), the
// target as a Sudoku address, then the payload (lengths big-endian).

#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/sync/mutex.h"

namespace tessik::sudoku {

struct Datagram {
  std::string target;  // host:port
  std::vector<uint8_t> payload;
};

net::Awaitable<Status> WriteDatagram(net::Conn& conn, std::string_view target,
                                     std::span<const uint8_t> payload);
net::Awaitable<Result<Datagram>> ReadDatagram(net::Conn& conn);

class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  // A datagram longer than `buffer` is cut to fit.
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  // Whole datagrams: writers from several tasks never interleave on the stream.
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                         const net::Addr& to) override;
  Status Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return conn_.get(); }
  net::Conn& Stream() const { return *conn_; }

 private:
  std::unique_ptr<net::Conn> conn_;
  sync::Mutex writeMu_;
  sync::Mutex readMu_;
};

}  // namespace tessik::sudoku
