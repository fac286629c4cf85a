#pragma once
// IP prefixes ("10.0.0.0/8", "2001:db8::/32"): an address with a prefix length. The address is
// kept as written (host bits may be set); membership and masking look only at the network
// bits. The two families are kept strictly apart: an IPv4-mapped IPv6 address is IPv6 here.
// Plain values; safe to copy between threads.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/net/addr.h"

namespace tessik::net {

class Prefix {
 public:
  Prefix() = default;  // invalid
  // `bits` outside 0..32 (IPv4) or 0..128 (IPv6), or an unset address, gives an invalid prefix.
  Prefix(IpAddr addr, int bits);

  // "address/length" with a decimal length (no sign, no leading zero). An IPv6 zone, a bare
  // address or a length out of range fails with a text naming the input.
  static Result<Prefix> Parse(std::string_view text);

  bool IsValid() const { return bits_ >= 0; }
  const IpAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The same prefix with the host bits cleared.
  Prefix Masked() const;
  // The first and the last address the prefix covers.
  IpAddr First() const;
  IpAddr Last() const;
  // True when `ip` (its zone ignored) has the prefix's family and network bits.
  bool Contains(const IpAddr& ip) const;
  // "address/length" with the address as stored; "invalid Prefix" for an invalid one.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

}  // namespace tessik::net

template <>
struct fmt::formatter<tessik::net::Prefix> : fmt::formatter<std::string_view> {
  auto format(const tessik::net::Prefix& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
