#pragma once
// The VLESS client: the request header that opens every stream (sent with the first payload),
// the two-byte response header before the server's first bytes, the request addons, and the
// length-prefixed framing of UDP packets over a VLESS stream.
//
//   request:  0 | UUID (16) | addons length | addons | command (1 TCP, 2 UDP, 3 mux)
//             | port BE16 | type (1 IPv4, 2 domain, 3 IPv6) | address   (no address for 3)
//   response: 0 | addons length | addons (skipped)
//   packets:  BE16 length | payload
//
// A `Client` is made once per adapter and only read afterwards; a connection belongs to the
// worker of its stream.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/conn.h"
#include "common/utils/uuid.h"

namespace tessik::vless {

inline constexpr char XRV[] = "xtls-rprx-vision";

inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 2;
inline constexpr uint8_t AtypIPv6 = 3;

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 2;
inline constexpr uint8_t CommandMux = 3;

// The request addons (protobuf: 1 Flow, string; 2 Seed, bytes).
struct Addons {
  std::string Flow;
  std::string Seed;

  // The standard protobuf encoding: fields in number order, empty ones left out.
  std::vector<uint8_t> Marshal() const;
  // The reverse; fails on bytes that are no such message.
  static Result<Addons> Unmarshal(std::span<const uint8_t> bytes);
};

struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = AtypIPv4;
  std::vector<uint8_t> Addr;  // as on the wire: 4 bytes, length byte and name, or 16 bytes
  uint16_t Port = 0;
  bool Mux = false;  // command 3; decides before UDP

  // The destination as the header carries it: an IP unmapped to IPv4 where it can be, a name
  // as a domain.
  static DstAddr From(const net::SocksAddress& destination, bool udp, bool mux);
};

// "unexpected response version"
const Error& ErrUnexpectedResponseVersion();
// A packet whose length does not fit the 16-bit field.
const Error& ErrPacketTooLarge();

class Client {
 public:
  // `uuid`: a UUID or any text (its name-based UUID).
  static Result<std::shared_ptr<const Client>> New(std::string_view uuid,
                                                   std::optional<Addons> addons);

  // Wraps `conn`; the request header goes out with the first write, the response header is
  // read with the first read. With the Vision flow the stream is wrapped once more; that fails
  // (closing `conn`) when `conn` has no TLS or encryption layer or its TLS is not 1.3.
  Result<std::unique_ptr<net::Conn>> StreamConn(std::unique_ptr<net::Conn> conn,
                                                const DstAddr& dst) const;

  const utils::UUID& ID() const { return uuid_; }
  const std::optional<Addons>& RequestAddons() const { return addons_; }

 private:
  Client() = default;
  utils::UUID uuid_;
  std::optional<Addons> addons_;
};

// UDP over a VLESS stream (its header carrying command 2): every packet a 16-bit length and
// the payload, all from `remote`. A packet longer than the caller's buffer is dropped whole
// with ErrShortBuffer(), and reading goes on with the next.
std::unique_ptr<net::EnhancePacketConn> NewPacketConn(std::unique_ptr<net::Conn> conn,
                                                      net::Addr remote);

namespace detail {
// The request header followed by `payload`, as one write puts it on the stream.
std::vector<uint8_t> EncodeRequest(const utils::UUID& id, const std::vector<uint8_t>& addons,
                                   const DstAddr& dst, std::span<const uint8_t> payload);
}  // namespace detail

}  // namespace tessik::vless
