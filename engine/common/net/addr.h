#pragma once
// Network addresses without socket headers: `IpAddr` (IPv4 or IPv6 with optional zone, or
// unset), `Addr` (what a connection reports as local or remote address: an IP endpoint with
// a network name, a domain endpoint, or a named/custom address), and `SocksAddress` (a
// destination: IP and port, or domain name and port).
// Plain values; safe to copy between threads.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessik::net {

class IpAddr {
 public:
  IpAddr() = default;  // unset
  IpAddr(const IpAddr& other);
  IpAddr& operator=(const IpAddr& other);
  IpAddr(IpAddr&&) noexcept = default;
  IpAddr& operator=(IpAddr&&) noexcept = default;
  static IpAddr V4(std::array<uint8_t, 4> bytes);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }
  static IpAddr V6(std::array<uint8_t, 16> bytes, std::string zone = {});
  // From 4 or 16 bytes; anything else gives an unset address.
  static IpAddr FromBytes(std::span<const uint8_t> bytes);
  // Dotted quad or IPv6 text (with "%zone"); nullopt when the text is no IP literal.
  static std::optional<IpAddr> Parse(std::string_view text);
  static IpAddr V4Any() { return V4(0, 0, 0, 0); }
  static IpAddr V4Loopback() { return V4(127, 0, 0, 1); }
  static IpAddr V6Loopback();

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  bool Is4In6() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  // An IPv4-mapped IPv6 address as plain IPv4; everything else unchanged.
  IpAddr Unmap() const;
  // IPv4 as its IPv4-mapped IPv6 form; IPv6 unchanged.
  IpAddr As6() const;
  // 4 bytes for IPv4, 16 for IPv6, none when unset.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), Is4() ? 4u : Is6() ? 16u : 0u}; }
  std::array<uint8_t, 4> As4Array() const;
  const std::array<uint8_t, 16>& As16Array() const { return bytes_; }
  const std::string& Zone() const { return zone_ ? *zone_ : NoZone(); }
  IpAddr WithZone(std::string zone) const;
  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0"; "" when unset.
  std::string String() const;
  // String() added to the end of `out`.
  void AppendTo(std::string& out) const;
  // The longest text of an address without its zone.
  static constexpr size_t kMaxText = 45;
  // Writes AppendTo's text of an address without a zone into `out`, which has room for
  // kMaxText bytes; returns the bytes written.
  size_t WriteTo(char* out) const;

  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.Zone() == b.Zone();
  }
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);

 private:
  // IPv4 keeps its 4 bytes in the first four positions.
  std::array<uint8_t, 16> bytes_{};
  uint8_t family_ = 0;
  // Out of line, null when empty: hardly any address has a zone, and each connection's
  // metadata holds five addresses for as long as the connection lives.
  std::unique_ptr<const std::string> zone_;

  static const std::string& NoZone();
  void SetZone(std::string zone);
};

// Hash of an IpAddr (for unordered containers).
struct IpAddrHash {
  size_t operator()(const IpAddr& ip) const noexcept;
};

class SocksAddress;

// What a connection reports as its local or remote address (the "address interface":
// `Network` and `String`; IP endpoints also give `Ip`/`Port`; domain endpoints `Fqdn`/`Port`;
// custom addresses `RawAddr`).
class Addr {
 public:
  enum class Kind : uint8_t { kNone, kIp, kDomain, kNamed };

  Addr() = default;  // no address
  static Addr Tcp(IpAddr ip, uint16_t port);
  static Addr Udp(IpAddr ip, uint16_t port);
  static Addr Ip(std::string network, IpAddr ip, uint16_t port);
  // A domain endpoint (a `SocksAddress` of a name used as an address).
  static Addr Domain(std::string fqdn, uint16_t port, std::string network = "udp");
  // An address with a chosen network name and text only (e.g. "pipe").
  static Addr Named(std::string network, std::string text);
  // A chosen network name and text that still carries the real address (`RawAddr`).
  static Addr Custom(std::string network, std::string text, Addr raw);

  Kind kind() const { return kind_; }
  bool IsValid() const { return kind_ != Kind::kNone; }
  bool IsIp() const { return kind_ == Kind::kIp; }
  bool IsDomain() const { return kind_ == Kind::kDomain; }
  // "tcp", "udp", "pipe", a custom name; "" for no address.
  std::string_view Network() const;
  // "1.2.3.4:80", "[::1]:53", "example.com:443", a custom text.
  std::string String() const;
  const IpAddr& Ip() const { return ip_; }
  uint16_t Port() const { return port_; }
  const std::string& Fqdn() const { return text_; }
  // The real address under a custom one, or nullptr.
  const Addr* RawAddr() const { return raw_.get(); }
  // As a destination (IP or domain with port); a custom address gives its raw one's.
  SocksAddress ToSocks() const;

  friend bool operator==(const Addr& a, const Addr& b);

 private:
  Kind kind_ = Kind::kNone;
  uint16_t port_ = 0;
  IpAddr ip_;
  std::string network_;
  std::string text_;  // fqdn for kDomain, text for kNamed
  std::shared_ptr<const Addr> raw_;
};

// A destination: an IP address and a port, or a domain name and a port.
class SocksAddress {
 public:
  SocksAddress() = default;
  SocksAddress(IpAddr ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}
  SocksAddress(std::string fqdn, uint16_t port) : fqdn_(std::move(fqdn)), port_(port) {}
  // "host:port" with an IP literal or a name; nullopt when malformed.
  static std::optional<SocksAddress> Parse(std::string_view hostport);

  bool IsIp() const { return ip_.IsValid(); }
  bool IsFqdn() const { return !ip_.IsValid() && !fqdn_.empty(); }
  bool IsValid() const { return IsIp() || IsFqdn(); }
  const IpAddr& Ip() const { return ip_; }
  const std::string& Fqdn() const { return fqdn_; }
  uint16_t Port() const { return port_; }
  // The host part: IP text or the name.
  std::string Host() const { return IsIp() ? ip_.String() : fqdn_; }
  std::string String() const;
  // IP endpoint as a UDP/TCP address; a name as a domain address; nothing when invalid.
  Addr ToUdpAddr() const;
  Addr ToTcpAddr() const;
  // A name as itself, an IP as a UDP address (what a packet's source is reported as).
  Addr ToAddr() const;
  // Unmapped IPv4-in-IPv6.
  SocksAddress Unwrap() const;

  friend bool operator==(const SocksAddress&, const SocksAddress&) = default;

 private:
  IpAddr ip_;
  std::string fqdn_;
  uint16_t port_ = 0;
};

}  // namespace tessik::net

template <>
struct fmt::formatter<tessik::net::IpAddr> : fmt::formatter<std::string_view> {
  auto format(const tessik::net::IpAddr& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<tessik::net::Addr> : fmt::formatter<std::string_view> {
  auto format(const tessik::net::Addr& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<tessik::net::SocksAddress> : fmt::formatter<std::string_view> {
  auto format(const tessik::net::SocksAddress& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
