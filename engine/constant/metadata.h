#pragma once
// The record that describes one connection or UDP flow from accept to close, the chain of
// adapters that carried it, and the inbound and network enumerations.
//
// A Metadata is owned by the connection's handling task and changed in place as the tunnel
// completes it; it is shared (MetadataPtr) with the statistics tracker and the packet flow.
// It carries no lock: whoever changes it must be the only one using it at that moment.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_format.h"
#include "common/error.h"
#include "common/net/addr.h"
#include "constant/dns.h"

namespace tessik::constant {

// SOCKS address types, as transports write them into their address fields.
inline constexpr uint8_t AtypIPv4 = 1;
inline constexpr uint8_t AtypDomainName = 3;
inline constexpr uint8_t AtypIPv6 = 4;

enum class NetWork : int64_t {
  TCP = 0,
  UDP = 1,
  ALLNet = 2,
};
// "tcp", "udp", "all"; any other value "invalid".
std::string_view String(NetWork network);
template <typename BasicJson>
void to_json(BasicJson& j, NetWork network) {
  j = std::string(String(network));
}

// The inbound kind that accepted a connection.
enum class Type : int64_t {
  HTTP = 0,
  HTTPS = 1,
  SOCKS4 = 2,
  SOCKS5 = 3,
  SHADOWSOCKS = 4,
  VMESS = 5,
  VLESS = 6,
  REDIR = 7,
  TPROXY = 8,
  TROJAN = 9,
  TUNNEL = 10,
  TUN = 11,
  TUIC = 12,
  HYSTERIA2 = 13,
  ANYTLS = 14,
  MIERU = 15,
  SUDOKU = 16,
  TRUSTTUNNEL = 17,
  INNER = 18,  // the core's own outgoing connections
};
// "HTTP", "Socks5", "Inner", ...; any other value "Unknown".
std::string_view String(Type type);
template <typename BasicJson>
void to_json(BasicJson& j, Type type) {
  j = std::string(String(type));
}
// Exact match against the upper-case names ("HTTP", "SOCKS5", "INNER", ...); any other text
// fails with "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

// The adapters that carried a connection: the adapter that really carried it first, the
// outermost group (the policy the rule named) last.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;

  // "" for no adapter, the name for one, else "last[first]" (e.g. "Proxy[node-1]").
  std::string String() const;
  // The adapter that really carried the connection; "" for an empty chain.
  std::string Last() const;
};

class Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

class Metadata {
 public:
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  // The small fields side by side: one metadata lives as long as its connection.
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint16_t InPort = 0;
  uint32_t Uid = 0;
  uint8_t DSCP = 0;
  net::IpAddr SrcIP;
  net::IpAddr DstIP;
  std::optional<std::vector<std::string>> SrcGeoIP;  // nullopt: never looked up
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  net::IpAddr InIP;
  std::string InName;
  std::string InUser;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  net::Addr RawSrcAddr;  // may be no address; not part of the JSON form
  net::Addr RawDstAddr;  // may be no address; not part of the JSON form
  std::string SniffHost;

  // The destination: Host, else the DstIP text, else "<nil>".
  std::string String() const;
  // String() and DstPort as host:port, bracketed when the host holds a colon.
  std::string RemoteAddress() const;
  // SrcIP and SrcPort as host:port.
  std::string SourceAddress() const;
  // The source for log lines: the engine's name for Inner connections, else the source address
  // with the process name and uid when they are known.
  std::string SourceDetail() const;
  // Destination and source as address and port, IPv4-mapped addresses unmapped; an unset IP
  // stays unset (the result is then not valid).
  net::SocksAddress AddrPort() const;
  net::SocksAddress SourceAddrPort() const;
  // The destination as a UDP endpoint; no address unless the flow is UDP and DstIP is set.
  net::Addr UDPAddr() const;

  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  // The name domain rules match: the sniffed host when there is one, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // AtypDomainName, AtypIPv4 or AtypIPv6 (IPv4-mapped IPv6 counts as IPv6).
  uint8_t AddrType() const;

  MetadataPtr Clone() const { return std::make_shared<Metadata>(*this); }
  // Exchanges source and destination addresses, ports, ASN and GeoIP data in place.
  void SwapSrcDst();

  // Takes the destination from "host:port". A text that does not split fails and changes
  // nothing; an unreadable port becomes 0 without an error.
  Status SetRemoteAddress(std::string_view hostport);
  // Takes the destination from an endpoint: no address changes nothing; the real address under
  // a custom one is tried first; an IP endpoint with a port sets DstIP (unmapped) and DstPort;
  // a domain endpoint with a port sets Host and DstPort; otherwise its text is read as by
  // SetRemoteAddress.
  Status SetRemoteAddr(const net::Addr& addr);

  // The JSON object of the connection list: 24 keys in field order (the raw addresses are not
  // written), ports as strings, unset addresses as "", unset lists as null.
  std::string MarshalJSON() const;
};

// What SetRemoteAddr takes from a plain IP endpoint (an address and a port, no real address
// under it): its address, unmapped, and port; false, and nothing set, for any other endpoint.
// For the callers that only want those two, without a record to read them into.
bool ReadIpEndpoint(const net::Addr& addr, net::IpAddr& ip, uint16_t& port);

// The view an adapter dials: when the name came from a DNS mapping or the hosts table and the
// address is known, a copy without Host, so the known address is dialled; else `m` itself.
MetadataPtr Pure(const MetadataPtr& m);

// Field order matters, so only the ordered document form is offered.
void to_json(nlohmann::ordered_json& j, const Metadata& m);

}  // namespace tessik::constant
