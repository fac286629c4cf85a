#pragma once
// `IpCidrSet`: a set of IP address ranges built from prefixes, normalised once into sorted,
// merged ranges and then asked for membership by binary search. IPv4 and IPv6 never match
// each other: an IPv4-mapped IPv6 address is IPv6 here (unlike everywhere else in the engine).
//
// Filled and merged by one task, then only read; reads need no lock.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/addr.h"
#include "common/net/prefix.h"
#include "common/utils/byte_reader.h"

namespace tessik::cidr {

// One inclusive range of addresses of one family.
struct IpRange {
  net::IpAddr first;
  net::IpAddr last;
};

class IpCidrSet {
 public:
  // Parses "address/length" and adds it; a malformed text gives the prefix parser's error.
  Status AddIpCidrForString(std::string_view text);
  // Adds the range the prefix covers (host bits ignored); an invalid prefix fails with
  // "not valid ipcidr range: <prefix>".
  Status AddIpCidr(const net::Prefix& prefix);
  // Sorts and joins overlapping and adjacent ranges (IPv4 first, then IPv6). Required before
  // membership tests of a set filled with Add*.
  Status Merge();

  // True when some range holds `ip` (its zone ignored). The set must be merged.
  bool IsContain(const net::IpAddr& ip) const;
  // False for an empty set without searching; else IsContain.
  bool MatchIp(const net::IpAddr& ip) const;

  bool IsEmpty() const { return ranges_.empty(); }
  size_t Size() const { return ranges_.size(); }
  // The ranges in their current order (normal form after Merge).
  std::vector<IpRange> Ranges() const;

  // The serialised form: version 1, the 64-bit range count, then each range's first and last
  // address as 16 bytes (IPv4 in its mapped form), all big-endian. An empty set writes nothing
  // and fails, as its count would be invalid.
  Status Write(std::ostream& out) const;

 private:
  friend Result<IpCidrSet> ReadIpCidrSet(utils::ByteReader& reader);

  // An address as a number: the family first, so every IPv4 value sorts before every IPv6 one.
  struct Key {
    uint8_t family = 0;  // 4 or 6
    uint64_t hi = 0;     // IPv6 high half; 0 for IPv4
    uint64_t lo = 0;     // IPv6 low half, or the IPv4 value
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Range {
    Key first;
    Key last;
  };
  static Key ToKey(const net::IpAddr& ip);
  static net::IpAddr FromKey(const Key& key);

  std::vector<Range> ranges_;
};

// Reads the serialised form. "version is invalid" for a section version other than 1,
// "length is invalid" for a count of 0 or less, ErrEOF() when the data ends early (checked
// before anything is allocated for the count). Each 16-byte value that is an IPv4-mapped
// address becomes IPv4. A range whose ends differ in family or whose first address is above
// its last refuses the section ("range is invalid"); ranges out of order or overlapping are
// merged, so membership holds for any section that reads.
Result<IpCidrSet> ReadIpCidrSet(utils::ByteReader& reader);
// The same from a stream (read to its end first).
Result<IpCidrSet> ReadIpCidrSet(std::istream& in);

}  // namespace tessik::cidr
