#pragma once
// UDP over TCP: datagrams framed inside one stream (a Shadowsocks stream whose own destination
// is one of the two marker domains below, port 0). Version 1 frames datagrams only; version 2
// first sends a request naming the flow's destination.
//
// Frame of every datagram, both directions: the address with its own family byte (0 IPv4 with
// 4 bytes, 1 IPv6 with 16 bytes, 2 a name with a length byte), the port, the payload length
// (both 2 bytes big-endian), the payload.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/sync/mutex.h"

namespace tessik::uot {

// The destination of the carrying stream for version 2 and for the legacy version 1.
inline constexpr std::string_view MagicAddress = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view LegacyMagicAddress = "sp.udp-over-tcp.arpa";

inline constexpr uint8_t Version1 = 1;
inline constexpr uint8_t Version2 = 2;

// The marker domain of a version.
std::string_view MagicAddressOf(uint8_t version);

// Version 2's request: the connect flag, then the destination as a SOCKS5 address.
Result<std::vector<uint8_t>> EncodeRequest(bool connect, const net::SocksAddress& destination);
// One datagram's frame. A payload above 65535 bytes or an address that has no form fails.
Result<std::vector<uint8_t>> EncodePacket(const net::SocksAddress& destination,
                                          std::span<const uint8_t> payload);

// Datagrams over `stream`, which it owns. Version 2 writes the request (connect off,
// `destination`) in front of the first datagram. Writes are serialised by a lock of their own;
// a read that finds a payload longer than the buffer fails with "UoT read" and the short-buffer
// error.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(std::unique_ptr<net::Conn> stream, uint8_t version, net::SocksAddress destination);
  ~PacketConn() override;

  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override;
  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override;
  Status Close() override { return stream_->Close(); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return stream_.get(); }

 private:
  std::unique_ptr<net::Conn> stream_;
  uint8_t version_;
  net::SocksAddress destination_;
  sync::Mutex writeMu_;  // serialises writers; guards requestSent_
  bool requestSent_ = false;
};

}  // namespace tessik::uot

namespace tessik::uot {

// Version 2's request as a server reads it.
struct Request {
  bool connect = false;
  net::SocksAddress destination;
};
// The connect flag and a SOCKS5 address; an address type other than 1, 3 and 4 or a short read
// fails.
net::Awaitable<Result<Request>> ReadRequest(net::Conn& stream);

// The server's side of a stream after its marker (and, for version 2, its request): datagrams
// that name their own addresses, or, for a version 2 request that connects, length-prefixed
// datagrams that all go to and come from the request's destination.
std::unique_ptr<net::PacketConn> NewServerConn(std::unique_ptr<net::Conn> stream,
                                               const Request& request);

}  // namespace tessik::uot
