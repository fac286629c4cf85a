#include "adapter/inbound/addition.h"

#include <algorithm>

#include "common/net/host_port.h"

namespace tessik::inbound {

namespace {

using constant::Metadata;

// The address copy of WithSrcAddr and WithInAddr: the address read as a destination into a
// scratch record, whose IP and port are then taken.
bool ReadAddr(const net::Addr& addr, net::IpAddr& ip, uint16_t& port) {
  // Nearly every connection's two ends: read without a scratch record.
  if (constant::ReadIpEndpoint(addr, ip, port)) return true;
  Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return false;
  ip = scratch.DstIP;
  port = scratch.DstPort;
  return true;
}

// What WithSrcAddr and WithInAddr set, read straight from the address: a listener's own two
// ends of every connection, without an addition made and dropped for each.
void SetEnd(const net::Addr& addr, net::IpAddr& toIp, uint16_t& toPort) {
  net::IpAddr ip;
  uint16_t port = 0;
  if (ReadAddr(addr, ip, port)) {
    toIp = std::move(ip);
    toPort = port;
  }
}
void SetSrc(Metadata& m, const net::Addr& addr) {
  SetEnd(addr, m.SrcIP, m.SrcPort);
}
void SetIn(Metadata& m, const net::Addr& addr) {
  SetEnd(addr, m.InIP, m.InPort);
}

std::string_view TrimTrailingDots(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void Addition::Apply(Metadata& m) const {
  switch (kind_) {
    case Kind::Placeholder:
      return;
    case Kind::InName:
      m.InName = text_;
      return;
    case Kind::InUser:
      m.InUser = text_;
      return;
    case Kind::SpecialRules:
      m.SpecialRules = text_;
      return;
    case Kind::SpecialProxy:
      m.SpecialProxy = text_;
      return;
    case Kind::DstAddr:
      (void)m.SetRemoteAddr(addr_);
      return;
    case Kind::SrcAddr:
      SetSrc(m, addr_);
      return;
    case Kind::InAddr:
      SetIn(m, addr_);
      return;
  }
}

Addition WithInName(std::string name) {
  return {Addition::Kind::InName, std::move(name)};
}
Addition WithInUser(std::string user) {
  return {Addition::Kind::InUser, std::move(user)};
}
Addition WithSpecialRules(std::string rules) {
  return {Addition::Kind::SpecialRules, std::move(rules)};
}
Addition WithSpecialProxy(std::string proxy) {
  return {Addition::Kind::SpecialProxy, std::move(proxy)};
}
Addition WithDstAddr(net::Addr addr) {
  return {Addition::Kind::DstAddr, std::move(addr)};
}
Addition WithSrcAddr(net::Addr addr) {
  return {Addition::Kind::SrcAddr, std::move(addr)};
}
Addition WithInAddr(net::Addr addr) {
  return {Addition::Kind::InAddr, std::move(addr)};
}
Addition Placeholder() {
  return {};
}

void ApplyAdditions(Metadata& metadata, std::span<const Addition> additions) {
  for (const auto& addition : additions) addition.Apply(metadata);
}

Additions DefaultAdditions(std::string_view inName) {
  return {WithInName(std::string(inName)), WithSpecialRules("")};
}

void ParseSocksAddr(std::span<const uint8_t> target, Metadata& m) {
  if (target.empty()) return;
  auto port = [&](size_t at) -> bool {
    if (target.size() < at + 2) return false;
    m.DstPort = static_cast<uint16_t>(target[at] << 8 | target[at + 1]);
    return true;
  };
  switch (target[0]) {
    case constant::AtypIPv4:
      if (target.size() < 7) return;
      m.DstIP = net::IpAddr::FromBytes(target.subspan(1, 4));
      port(5);
      break;
    case constant::AtypDomainName: {
      if (target.size() < 2) return;
      size_t length = target[1];
      if (target.size() < 2 + length + 2) return;
      std::string_view name(reinterpret_cast<const char*>(target.data() + 2), length);
      m.Host = std::string(TrimTrailingDots(name));
      port(2 + length);
      break;
    }
    case constant::AtypIPv6:
      if (target.size() < 19) return;
      m.DstIP = net::IpAddr::FromBytes(target.subspan(1, 16));
      port(17);
      break;
    default:
      return;
  }
  m.DstIP = m.DstIP.Unmap();
}

void ParseHTTPAddr(std::string_view urlHost, Metadata& m) {
  std::string_view host = urlHost;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (rest.size() > 1 && rest.front() == ':' && AllDigits(rest.substr(1)))
        port = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    // One colon: a port when what follows is all digits (an unbracketed IPv6 literal has more).
    if (AllDigits(host.substr(colon + 1))) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  host = TrimTrailingDots(host);
  if (port.empty()) port = "80";
  (void)m.SetRemoteAddress(net::JoinHostPort(host, port));
}

namespace {

void ApplyConnAddrs(Metadata& m, const net::Conn& conn) {
  SetSrc(m, conn.RemoteAddr());
  SetIn(m, conn.LocalAddr());
}

}  // namespace

constant::MetadataPtr NewHTTP(std::span<const uint8_t> target, const net::Addr& sourceRemote,
                              const net::Addr& sourceLocal, std::span<const Addition> additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  m->RawSrcAddr = sourceRemote;
  m->RawDstAddr = sourceLocal;
  SetSrc(*m, sourceRemote);
  SetIn(*m, sourceLocal);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewHTTPS(std::string_view urlHost, const net::Conn& conn,
                               std::span<const Addition> additions) {
  auto m = std::make_shared<Metadata>();
  ParseHTTPAddr(urlHost, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = conn.RemoteAddr();
  m->RawDstAddr = conn.LocalAddr();
  SetSrc(*m, m->RawSrcAddr);
  SetIn(*m, m->RawDstAddr);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewSocket(std::span<const uint8_t> target, const net::Conn& conn,
                                constant::Type type, std::span<const Addition> additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  ApplyConnAddrs(*m, conn);
  ApplyAdditions(*m, additions);
  return m;
}

constant::MetadataPtr NewPacket(std::span<const uint8_t> target, const constant::UDPPacket& packet,
                                constant::Type type, std::span<const Addition> additions) {
  auto m = std::make_shared<Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  m->RawSrcAddr = packet.LocalAddr();
  m->RawDstAddr = m->UDPAddr();
  SetSrc(*m, m->RawSrcAddr);
  if (const auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(&packet)) {
    SetIn(*m, in->InAddr());
  }
  ApplyAdditions(*m, additions);
  return m;
}

}  // namespace tessik::inbound
