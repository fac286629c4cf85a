#include "constant/metadata.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/net/host_port.h"
#include "constant/version.h"

namespace tessik::constant {

namespace {

constexpr std::array<std::string_view, 19> kTypeTexts = {
    "HTTP",   "HTTPS",  "Socks4", "Socks5",      "ShadowSocks", "Vmess", "Vless",
    "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",         "Tuic",  "Hysteria2",
    "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "Inner"};

constexpr std::array<std::string_view, 19> kTypeParseTexts = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5",      "SHADOWSOCKS", "VMESS", "VLESS",
    "REDIR",  "TPROXY", "TROJAN", "TUNNEL",      "TUN",         "TUIC",  "HYSTERIA2",
    "ANYTLS", "MIERU",  "SUDOKU", "TRUSTTUNNEL", "INNER"};

template <typename JsonT>
void WriteMetadata(JsonT& j, const Metadata& m) {
  auto list = [](const std::optional<std::vector<std::string>>& v) {
    return v ? JsonT(*v) : JsonT(nullptr);
  };
  j = JsonT::object();
  j["network"] = std::string(String(m.NetWork));
  j["type"] = std::string(String(m.Type));
  j["sourceIP"] = m.SrcIP.String();
  j["destinationIP"] = m.DstIP.String();
  j["sourceGeoIP"] = list(m.SrcGeoIP);
  j["destinationGeoIP"] = list(m.DstGeoIP);
  j["sourceIPASN"] = m.SrcIPASN;
  j["destinationIPASN"] = m.DstIPASN;
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["inboundIP"] = m.InIP.String();
  j["inboundPort"] = std::to_string(m.InPort);
  j["inboundName"] = m.InName;
  j["inboundUser"] = m.InUser;
  j["host"] = m.Host;
  j["dnsMode"] = std::string(String(m.DNSMode));
  j["uid"] = m.Uid;
  j["process"] = m.Process;
  j["processPath"] = m.ProcessPath;
  j["specialProxy"] = m.SpecialProxy;
  j["specialRules"] = m.SpecialRules;
  j["remoteDestination"] = m.RemoteDst;
  j["dscp"] = m.DSCP;
  j["sniffHost"] = m.SniffHost;
}

}  // namespace

std::string_view String(NetWork network) {
  switch (network) {
    case NetWork::TCP:
      return "tcp";
    case NetWork::UDP:
      return "udp";
    case NetWork::ALLNet:
      return "all";
  }
  return "invalid";
}

std::string_view String(Type type) {
  auto i = static_cast<int64_t>(type);
  if (i < 0 || i >= static_cast<int64_t>(kTypeTexts.size())) return "Unknown";
  return kTypeTexts[i];
}

Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypeParseTexts.size(); ++i) {
    if (kTypeParseTexts[i] == text) return static_cast<Type>(i);
  }
  return Fail(Errorf("unknown type: {}", text));
}

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      return fmt::format("{}[{}]", back(), front());
  }
}

std::string Chain::Last() const {
  return empty() ? std::string() : front();
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

std::string Metadata::RemoteAddress() const {
  return net::JoinHostPort(String(), DstPort);
}

std::string Metadata::SourceAddress() const {
  return net::JoinHostPort(SrcIP.String(), SrcPort);
}

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::INNER) return std::string(EngineName);
  std::string source = SourceAddress();
  if (!Process.empty() && Uid != 0) return fmt::format("{}({}, uid={})", source, Process, Uid);
  if (Uid != 0) return fmt::format("{}(uid={})", source, Uid);
  if (!Process.empty()) return fmt::format("{}({})", source, Process);
  return source;
}

net::SocksAddress Metadata::AddrPort() const {
  return {DstIP.Unmap(), DstPort};
}

net::SocksAddress Metadata::SourceAddrPort() const {
  return {SrcIP.Unmap(), SrcPort};
}

net::Addr Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return {};
  return net::Addr::Udp(DstIP.Unmap(), DstPort);
}

uint8_t Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return AtypDomainName;
  return DstIP.Is4() ? AtypIPv4 : AtypIPv6;
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

Status Metadata::SetRemoteAddress(std::string_view hostport) {
  auto split = net::SplitHostPort(hostport);
  if (!split) return Fail(split.error());
  uint16_t port = 0;
  const std::string& p = split->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) port = 0;
  DstPort = port;
  if (auto ip = net::IpAddr::Parse(split->host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = split->host;
    DstIP = net::IpAddr();
  }
  return {};
}

bool ReadIpEndpoint(const net::Addr& addr, net::IpAddr& ip, uint16_t& port) {
  const net::Addr* raw = addr.RawAddr();
  if ((raw != nullptr && raw->IsValid()) || !addr.IsIp() || addr.Port() == 0 ||
      !addr.Ip().IsValid()) {
    return false;
  }
  ip = addr.Ip().Unmap();
  port = addr.Port();
  return true;
}

Status Metadata::SetRemoteAddr(const net::Addr& addr) {
  if (!addr.IsValid()) return {};
  if (const net::Addr* raw = addr.RawAddr(); raw && raw->IsValid()) {
    if (SetRemoteAddr(*raw)) return {};
  }
  // IP and domain endpoints report an address and a port; a domain endpoint's address is unset
  // and it reports its name instead.
  if ((addr.IsIp() || addr.IsDomain()) && addr.Port() != 0) {
    DstPort = addr.Port();
    if (addr.IsIp() && addr.Ip().IsValid()) {
      DstIP = addr.Ip().Unmap();
      return {};
    }
    if (addr.IsDomain()) {
      Host = addr.Fqdn();
      return {};
    }
  }
  return SetRemoteAddress(addr.String());
}

std::string Metadata::MarshalJSON() const {
  nlohmann::ordered_json j;
  WriteMetadata(j, *this);
  // Host names come from the network (sniffing, SOCKS requests) and may hold invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

MetadataPtr Pure(const MetadataPtr& m) {
  if (m && (m->DNSMode == DNSMode::Mapping || m->DNSMode == DNSMode::Hosts) && m->DstIP.IsValid()) {
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

void to_json(nlohmann::ordered_json& j, const Metadata& m) {
  WriteMetadata(j, m);
}

}  // namespace tessik::constant
