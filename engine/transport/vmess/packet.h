#pragma once
// The UDP encodings that ride on a VMess or VLESS stream:
//  - a datagram stream (the UDP command) seen as a packet connection with one remote;
//  - XUDP: Mux.Cool frames over the multiplexed command, each packet framed with its own
//    destination; the first frame opens the session and carries an 8-byte global ID after its
//    address, and replies name their source (a reply without one comes from the flow's first
//    destination, as servers that predate XUDP send them);
//  - packet-addr: every datagram of a UDP-command flow to a fixed marker destination starts
//    with the address it is meant for (type 1 IPv4 or 2 IPv6, the address, the port).
// Lengths on the wire are 16 bits: a datagram above 65535 bytes fails its write.
// One reader and one writer at a time; the caller serialises writes when it shares one.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"

namespace tessik::vmess {

// The marker destination of packet-addr.
inline constexpr char kPacketAddrFqdn[] = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrPort = 443;

// "udp packet too large": a datagram whose length does not fit 16 bits.
const Error& ErrDatagramTooLarge();

// A stream that keeps datagram boundaries (each Write one datagram, each Read one) as a
// packet connection: every datagram comes from `remote`; the destination of a write is
// ignored (the stream has one).
std::unique_ptr<net::EnhancePacketConn> NewDatagramPacketConn(std::unique_ptr<net::Conn> stream,
                                                              net::Addr remote);

// XUDP over `stream` (the multiplexed command, not yet opened: the first write opens it).
std::unique_ptr<net::EnhancePacketConn> NewXUDPConn(std::unique_ptr<net::Conn> stream,
                                                    std::array<uint8_t, 8> globalId,
                                                    net::Addr firstDestination);

// packet-addr over `inner`, a packet connection to the marker destination. Writes to a
// domain name fail (the encoding has IP addresses only).
std::unique_ptr<net::EnhancePacketConn> NewPacketAddrConn(std::unique_ptr<net::PacketConn> inner);

namespace detail {
// One XUDP frame as it goes on the wire (for tests): a new-session frame when `open`.
Result<std::vector<uint8_t>> EncodeXUDPFrame(std::span<const uint8_t> payload,
                                             const net::Addr& destination, bool open,
                                             std::span<const uint8_t, 8> globalId);
// One packet-addr datagram.
Result<std::vector<uint8_t>> EncodePacketAddr(std::span<const uint8_t> payload,
                                              const net::Addr& destination);
struct PacketAddrDatagram {
  net::Addr source;
  std::span<const uint8_t> payload;
};
Result<PacketAddrDatagram> DecodePacketAddr(std::span<const uint8_t> datagram);
}  // namespace detail

}  // namespace tessik::vmess
