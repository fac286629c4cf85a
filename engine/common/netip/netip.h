#pragma once
// Small value types for IP addresses and endpoints, independent of any socket library so that
// records such as the connection metadata can hold them without pulling in Asio.
//   Addr: unset, IPv4, or IPv6 with an optional zone ("fe80::1%eth0"). An unset address is the
//         zero value; it prints "invalid IP" and is written as "" in text/JSON form.
//   AddrPort: an Addr and a 16-bit port.
// Host-port helpers follow the usual "host:port" / "[v6]:port" syntax.
// Values are plain and may be copied between threads freely.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tessik::netip {

class Addr {
 public:
  enum class Family : uint8_t { kNone, kV4, kV6 };

  Addr() = default;
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr From4(const std::array<uint8_t, 4>& bytes);
  static Addr From16(const std::array<uint8_t, 16>& bytes, std::string zone = {});

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  bool IsUnspecified() const;
  bool IsLoopback() const;
  // The plain IPv4 address behind an IPv4-mapped IPv6 address; any other address unchanged.
  Addr Unmap() const;
  Addr WithZone(std::string zone) const;
  const std::string& Zone() const { return zone_; }
  Family family() const { return family_; }
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  // The IPv4 bytes (only meaningful for Is4()).
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form; IPv4 addresses come back IPv4-mapped.
  std::array<uint8_t, 16> As16() const;

  // Dotted quad, compressed IPv6 (RFC 5952, IPv4-mapped as ::ffff:a.b.c.d) with "%zone";
  // "invalid IP" when unset.
  std::string String() const;
  // As String, but the empty text when unset (the form written to JSON and configuration).
  std::string MarshalText() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  Family family_ = Family::kNone;
  std::array<uint8_t, 16> bytes_{};  // IPv4 in the first four bytes
  std::string zone_;
};

// Parses "1.2.3.4", "2001:db8::1", "fe80::1%eth0" (no brackets, no port). IPv4 parts must be
// decimal without leading zeros; an empty zone is refused.
Result<Addr> ParseAddr(std::string_view text);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80", "[2001:db8::1%eth0]:443"; "invalid AddrPort" when the address is unset.
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b);

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// Parses "1.2.3.4:80" or "[v6%zone]:80".
Result<AddrPort> ParseAddrPort(std::string_view text);

struct HostPort {
  std::string host;
  std::string port;
};
// Splits "host:port", "[host]:port" at the last colon; errors carry the address text, e.g.
// "address example.test: missing port in address".
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace tessik::netip

template <>
struct fmt::formatter<tessik::netip::Addr> : fmt::formatter<std::string_view> {
  auto format(const tessik::netip::Addr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
template <>
struct fmt::formatter<tessik::netip::AddrPort> : fmt::formatter<std::string_view> {
  auto format(const tessik::netip::AddrPort& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
