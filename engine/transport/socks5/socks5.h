#pragma once
// SOCKS5 (RFC 1928, RFC 1929): the address form that many transports write their target in,
// both sides of the handshake, and the UDP datagram header.
//
// `Addr` holds one address in wire form: type 1 (IPv4, 4 bytes), 3 (length byte and name) or 4
// (IPv6, 16 bytes), then the port big-endian; at most 259 bytes; empty means no address. It
// keeps its bytes inline, so making, copying and reading one never allocates.
//
// No shared state: every operation works on what it is given, in the caller's task.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"

namespace tessik::auth {
class Authenticator;
}

namespace tessik::socks5 {

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

inline constexpr uint8_t CmdConnect = 1;
inline constexpr uint8_t CmdBind = 2;
inline constexpr uint8_t CmdUDPAssociate = 3;

// The largest address: type, length byte, 255 name bytes, port.
inline constexpr size_t MaxAddrLen = 1 + 1 + 255 + 2;

class Addr {
 public:
  Addr() = default;
  // The bytes of one address (at most MaxAddrLen; longer input gives the empty address).
  explicit Addr(std::span<const uint8_t> bytes);

  std::span<const uint8_t> Bytes() const { return {bytes_.data(), len_}; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t Type() const { return len_ == 0 ? 0 : bytes_[0]; }
  uint16_t Port() const;

  // "1.2.3.4:80", "[2001:db8::1]:443", "example.com:443"; ":" for an address of another type.
  std::string String() const;
  // The UDP address of an IP address; no address (IsValid false) for a domain name.
  net::Addr UDPAddr() const;
  // As the engine's destination value (IP or name, and port); invalid when empty.
  net::SocksAddress ToSocksAddress() const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return std::ranges::equal(a.Bytes(), b.Bytes());
  }

 private:
  std::array<uint8_t, MaxAddrLen> bytes_{};
  uint16_t len_ = 0;
};

// "host:port" (IPv6 hosts in brackets) as an address. An IPv4 or IPv4-mapped IPv6 literal is
// type 1, another IPv6 literal type 4, anything else (also a literal with a zone) a domain
// name; a name over 255 bytes, a missing port or a port outside 0..65535 gives empty.
Addr ParseAddr(std::string_view hostport);
// A connection's address: an IP endpoint directly (IPv4-mapped as type 1), anything else
// through ParseAddr of its text; no address gives empty.
Addr ParseAddrToSocksAddr(const net::Addr& address);
// A destination value: an IP as ParseAddrToSocksAddr does, a name as type 3 (empty when over
// 255 bytes).
Addr AddrFromSocksAddress(const net::SocksAddress& destination);
// Pure IPv4 is type 1; everything else type 4 with 16 bytes (IPv4-mapped kept as it is, the
// zone dropped, an unset address as 16 zero bytes).
Addr AddrFromStdAddrPort(const net::IpAddr& ip, uint16_t port);
// The address at the start of `bytes`, or empty when there is none whole.
Addr SplitAddr(std::span<const uint8_t> bytes);

// Reads one address from the stream. A type other than 1, 3 and 4 fails with error code 8;
// a short read with the stream's error (net::ErrUnexpectedEOF() inside the address).
net::Awaitable<Result<Addr>> ReadAddr(net::Conn& conn);

// The error whose text is "SOCKS error: <code>", for a reply code.
Error SocksError(uint8_t code);
// The reply code of a SOCKS error made by SocksError (the error itself or a cause), or none.
std::optional<uint8_t> SocksErrorCode(const Error& err);
inline constexpr uint8_t ErrCommandNotSupported = 7;
inline constexpr uint8_t ErrAddressNotSupported = 8;

// "auth failed": shared by both handshakes; compare with Is.
const Error& ErrAuth();

struct User {
  std::string Username;
  std::string Password;
};

struct ServerHandshakeResult {
  Addr target;          // what the client asked for (also on error code 7)
  uint8_t command = 0;  // the client's command once read
  std::string user;     // the user name the client sent, when it authenticated
  Status status;        // the handshake's outcome
};

// The server side on an accepted connection. With an authenticator every client is asked for
// a user name and password; without one, a client that offers only that method passes with
// any pair. CONNECT and UDP ASSOCIATE get the success reply (the connection's local address as
// the bound address) before the caller dials; other commands get no reply and error code 7.
net::Awaitable<ServerHandshakeResult> ServerHandshake(net::Conn& conn,
                                                      const auth::Authenticator* authenticator);

// The client side towards a SOCKS5 server: offers one method (user name and password when
// `user` is given), asks for `command` to `addr`, and returns the bound address of the reply.
// A reply code other than success fails with SocksError(code).
net::Awaitable<Result<Addr>> ClientHandshake(net::Conn& conn, const Addr& addr, uint8_t command,
                                             const User* user);

// The UDP request header (RSV, FRAG 0, address) followed by the payload.
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);

struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> payload;  // a view into the datagram
};
// Checks RSV and FRAG (fragments are dropped, never reassembled) and splits the datagram.
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> datagram);

}  // namespace tessik::socks5
