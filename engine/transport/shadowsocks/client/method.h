#pragma once
// The Shadowsocks client methods, as the outbound adapter takes them: built once from the
// method's exact (lower-case) name and the password, then shared by every connection.
//
//   streams    the destination's SOCKS5 address opens the encrypted stream: at once
//              (`DialConn`), or with the first write (`DialEarlyConn`, whose header leaves in
//              the first write's chunk);
//   datagrams  each is the destination's address followed by the payload, encrypted as one
//              Shadowsocks UDP packet to the server; replies carry their source the same way.
//
// "none", the AEAD methods (AES-GCM and AES-CCM of 128, 192 and 256 bits,
// ChaCha20-IETF-Poly1305, XChaCha20-IETF-Poly1305, ChaCha8-IETF-Poly1305,
// XChaCha8-IETF-Poly1305, AES-GCM-SIV of 128 and 256 bits), the six 2022 methods (password: Base64 keys joined by ":") and the
// stream methods (AES-CTR, AES-CFB, RC4-MD5, ChaCha20, ChaCha20-IETF, XChaCha20) are offered;
// any other name is "unknown method: <name>". Thread-safe: a method is immutable.

#include <memory>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/socks5/socks5.h"

namespace tessik::shadowsocks {

class Method {
 public:
  static Result<std::shared_ptr<const Method>> New(std::string_view name,
                                                   std::string_view password);

  const std::string& Name() const { return name_; }

  // The client stream to `destination` over `conn` (connected to the server, plug-ins applied):
  // the request header is written before this returns; its write error is the result.
  net::Awaitable<Result<std::unique_ptr<net::Conn>>> DialConn(
      std::unique_ptr<net::Conn> conn, const socks5::Addr& destination) const;
  // The same stream, with the header held back until the first write, whose bytes share its
  // chunk. A read that comes first sends the header alone, so a destination that speaks first
  // is reached. No I/O happens here.
  std::unique_ptr<net::Conn> DialEarlyConn(std::unique_ptr<net::Conn> conn,
                                           const socks5::Addr& destination) const;
  // Datagrams through the server at `server` over `conn`: WriteTo's address is the destination
  // written into the datagram, ReadFrom's the source the server wrote into the reply.
  std::unique_ptr<net::EnhancePacketConn> DialPacketConn(std::unique_ptr<net::PacketConn> conn,
                                                         net::Addr server) const;

 private:
  Method(std::string name, std::shared_ptr<const core::Cipher> cipher)
      : name_(std::move(name)), cipher_(std::move(cipher)) {}

  std::string name_;
  std::shared_ptr<const core::Cipher> cipher_;
};

// A reply datagram whose start is no SOCKS5 address.
const Error& ErrBadPacketAddress();

}  // namespace tessik::shadowsocks
