#include "common/net/addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tessik::net {

namespace {
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IpAddr IpAddr::V4(std::array<uint8_t, 4> bytes) {
  IpAddr ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.family_ = 4;
  return ip;
}

IpAddr IpAddr::V6(std::array<uint8_t, 16> bytes, std::string zone) {
  IpAddr ip;
  ip.bytes_ = bytes;
  ip.family_ = 6;
  ip.SetZone(std::move(zone));
  return ip;
}

IpAddr IpAddr::V6Loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return V6(b);
}

IpAddr IpAddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return V6(b);
  }
  return {};
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string zone;
  std::string_view host = text;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    host = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  std::string h(host);
  if (zone.empty()) {
    in_addr a4{};
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &a4, 4);
      return V4(b);
    }
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &a6, 16);
    return V6(b, std::move(zone));
  }
  return std::nullopt;
}

bool IpAddr::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

bool IpAddr::IsUnspecified() const {
  if (!IsValid()) return false;
  auto b = Bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool IpAddr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (Is4In6()) return bytes_[12] == 127;
  return Is6() && *this == V6Loopback();
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IpAddr IpAddr::As6() const {
  if (!Is4()) return *this;
  std::array<uint8_t, 16> b{};
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), b.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, b.begin() + 12);
  return V6(b);
}

std::array<uint8_t, 4> IpAddr::As4Array() const {
  IpAddr u = Unmap();
  return {u.bytes_[0], u.bytes_[1], u.bytes_[2], u.bytes_[3]};
}

IpAddr::IpAddr(const IpAddr& other)
    : bytes_(other.bytes_),
      family_(other.family_),
      zone_(other.zone_ ? std::make_unique<const std::string>(*other.zone_) : nullptr) {}

IpAddr& IpAddr::operator=(const IpAddr& other) {
  if (this != &other) {
    bytes_ = other.bytes_;
    family_ = other.family_;
    zone_ = other.zone_ ? std::make_unique<const std::string>(*other.zone_) : nullptr;
  }
  return *this;
}

const std::string& IpAddr::NoZone() {
  static const std::string none;
  return none;
}

void IpAddr::SetZone(std::string zone) {
  zone_ = zone.empty() ? nullptr : std::make_unique<const std::string>(std::move(zone));
}

IpAddr IpAddr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IpAddr ip = *this;
  ip.SetZone(std::move(zone));
  return ip;
}

namespace {

// Dotted quad, by hand: the C library formats through printf, which dominates per-connection
// work that keys on or lists the address (load balancing, statistics, the connection list).
char* WriteDotted(char* p, const uint8_t* bytes) {
  for (size_t i = 0; i < 4; ++i) {
    if (i != 0) *p++ = '.';
    p = std::to_chars(p, p + 3, bytes[i]).ptr;
  }
  return p;
}

// The text inet_ntop gives, without its printf: lower-case groups without leading zeros, the
// first longest run of two or more zero groups as "::", and the IPv4-mapped and
// IPv4-compatible forms with a dotted tail. At most 45 characters.
char* WriteColons(char* p, const std::array<uint8_t, 16>& bytes) {
  std::array<uint16_t, 8> words{};
  for (size_t i = 0; i < 8; ++i) {
    words[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  int bestBase = -1;
  int bestLen = 0;
  int curBase = -1;
  for (int i = 0; i <= 8; ++i) {
    if (i < 8 && words[i] == 0) {
      if (curBase < 0) curBase = i;
    } else if (curBase >= 0) {
      if (i - curBase > bestLen) bestBase = curBase, bestLen = i - curBase;
      curBase = -1;
    }
  }
  if (bestLen < 2) bestBase = -1;
  for (int i = 0; i < 8; ++i) {
    if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLen) {
      if (i == bestBase) *p++ = ':';
      continue;
    }
    if (i != 0) *p++ = ':';
    if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
      return WriteDotted(p, bytes.data() + 12);
    }
    p = std::to_chars(p, p + 4, words[i], 16).ptr;
  }
  if (bestBase >= 0 && bestBase + bestLen == 8) *p++ = ':';
  return p;
}

}  // namespace

size_t IpAddr::WriteTo(char* out) const {
  if (Is4()) return static_cast<size_t>(WriteDotted(out, bytes_.data()) - out);
  if (Is6()) return static_cast<size_t>(WriteColons(out, bytes_) - out);
  return 0;
}

void IpAddr::AppendTo(std::string& out) const {
  char text[kMaxText];
  out.append(text, WriteTo(text));
  if (Is6() && zone_) {
    out += '%';
    out += *zone_;
  }
}

std::string IpAddr::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.Zone() <=> b.Zone();
}

size_t IpAddrHash::operator()(const IpAddr& ip) const noexcept {
  // FNV-1a over family, bytes and zone: small, stable and good enough for table keys.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  mix(ip.Is4() ? 4 : ip.Is6() ? 6 : 0);
  for (uint8_t b : ip.As16Array()) mix(b);
  for (char c : ip.Zone()) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

namespace {
std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}
}  // namespace

Addr Addr::Tcp(IpAddr ip, uint16_t port) {
  return Ip("tcp", std::move(ip), port);
}
Addr Addr::Udp(IpAddr ip, uint16_t port) {
  return Ip("udp", std::move(ip), port);
}

Addr Addr::Ip(std::string network, IpAddr ip, uint16_t port) {
  Addr a;
  a.kind_ = Kind::kIp;
  a.network_ = std::move(network);
  a.ip_ = std::move(ip);
  a.port_ = port;
  return a;
}

Addr Addr::Domain(std::string fqdn, uint16_t port, std::string network) {
  Addr a;
  a.kind_ = Kind::kDomain;
  a.network_ = std::move(network);
  a.text_ = std::move(fqdn);
  a.port_ = port;
  return a;
}

Addr Addr::Named(std::string network, std::string text) {
  Addr a;
  a.kind_ = Kind::kNamed;
  a.network_ = std::move(network);
  a.text_ = std::move(text);
  return a;
}

Addr Addr::Custom(std::string network, std::string text, Addr raw) {
  Addr a = Named(std::move(network), std::move(text));
  a.raw_ = std::make_shared<const Addr>(std::move(raw));
  return a;
}

std::string_view Addr::Network() const {
  return network_;
}

std::string Addr::String() const {
  switch (kind_) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kIp:
      return JoinHostPort(ip_.IsValid() ? ip_.String() : std::string(), port_);
    case Kind::kDomain:
      return JoinHostPort(text_, port_);
    case Kind::kNamed:
      return text_;
  }
  return {};
}

SocksAddress Addr::ToSocks() const {
  switch (kind_) {
    case Kind::kIp:
      return SocksAddress(ip_, port_);
    case Kind::kDomain:
      return SocksAddress(text_, port_);
    case Kind::kNamed:
      if (raw_) return raw_->ToSocks();
      return {};
    case Kind::kNone:
      break;
  }
  return {};
}

bool operator==(const Addr& a, const Addr& b) {
  if (a.kind_ != b.kind_ || a.port_ != b.port_ || a.ip_ != b.ip_ || a.network_ != b.network_ ||
      a.text_ != b.text_) {
    return false;
  }
  if (!a.raw_ || !b.raw_) return !a.raw_ && !b.raw_;
  return *a.raw_ == *b.raw_;
}

std::optional<SocksAddress> SocksAddress::Parse(std::string_view hostport) {
  std::string_view host, port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return std::nullopt;
    }
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (auto ip = IpAddr::Parse(host)) return SocksAddress(*ip, static_cast<uint16_t>(value));
  return SocksAddress(std::string(host), static_cast<uint16_t>(value));
}

std::string SocksAddress::String() const {
  return JoinHostPort(Host(), port_);
}

Addr SocksAddress::ToUdpAddr() const {
  if (IsIp()) return Addr::Udp(ip_, port_);
  if (IsFqdn()) return Addr::Domain(fqdn_, port_);
  return {};
}

Addr SocksAddress::ToTcpAddr() const {
  if (IsIp()) return Addr::Tcp(ip_, port_);
  if (IsFqdn()) return Addr::Domain(fqdn_, port_, "tcp");
  return {};
}

Addr SocksAddress::ToAddr() const {
  return ToUdpAddr();
}

SocksAddress SocksAddress::Unwrap() const {
  if (IsIp()) return SocksAddress(ip_.Unmap(), port_);
  return *this;
}

}  // namespace tessik::net
