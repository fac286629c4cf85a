#include "common/netip/netip.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tessik::netip {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error ParseError(std::string_view text, std::string_view why) {
  return Errorf("ParseAddr(\"{}\"): {}", text, why);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts without leading zeros, each at most 255.
bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool ParseV6(std::string_view s, std::array<uint8_t, 16>& out) {
  out.fill(0);
  int ellipsis = -1;  // byte index where "::" sits
  size_t i = 0;
  int pos = 0;  // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return true;
  }
  while (pos < 16) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && i - start < 5) {
      int h = HexValue(s[i]);
      if (h < 0) break;
      value = value * 16 + h;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 4) return false;
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 tail; it must fill the last four bytes (or precede an ellipsis fill).
      if (ellipsis < 0 && pos != 12) return false;
      if (pos + 4 > 16) return false;
      std::array<uint8_t, 4> v4{};
      if (!ParseV4(s.substr(start), v4)) return false;
      std::copy(v4.begin(), v4.end(), out.begin() + pos);
      pos += 4;
      i = s.size();
      break;
    }
    out[pos] = static_cast<uint8_t>(value >> 8);
    out[pos + 1] = static_cast<uint8_t>(value);
    pos += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i == s.size()) return false;  // trailing single colon
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;  // two ellipses
      ellipsis = pos;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return false;
  if (pos < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - pos;
    for (int j = pos - 1; j >= ellipsis; --j) out[j + n] = out[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) out[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

void AppendV4(std::string& out, const uint8_t* b) {
  fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return From4({a, b, c, d});
}

Addr Addr::From4(const std::array<uint8_t, 4>& bytes) {
  Addr addr;
  addr.family_ = Family::kV4;
  std::copy(bytes.begin(), bytes.end(), addr.bytes_.begin());
  return addr;
}

Addr Addr::From16(const std::array<uint8_t, 16>& bytes, std::string zone) {
  Addr addr;
  addr.family_ = Family::kV6;
  addr.bytes_ = bytes;
  addr.zone_ = std::move(zone);
  return addr;
}

bool Addr::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

bool Addr::IsUnspecified() const {
  if (Is4()) return bytes_[0] == 0 && bytes_[1] == 0 && bytes_[2] == 0 && bytes_[3] == 0;
  if (Is6()) return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
  return false;
}

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (Is6()) {
    return std::all_of(bytes_.begin(), bytes_.end() - 1, [](uint8_t b) { return b == 0; }) &&
           bytes_[15] == 1;
  }
  return false;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr addr = *this;
  addr.zone_ = std::move(zone);
  return addr;
}

std::array<uint8_t, 4> Addr::As4() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

std::array<uint8_t, 16> Addr::As16() const {
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> out{};
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), out.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, out.begin() + 12);
  return out;
}

std::string Addr::String() const {
  std::string out;
  switch (family_) {
    case Family::kNone:
      return "invalid IP";
    case Family::kV4:
      AppendV4(out, bytes_.data());
      return out;
    case Family::kV6:
      break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g)
      groups[g] = static_cast<uint16_t>(bytes_[2 * g] << 8 | bytes_[2 * g + 1]);
    // RFC 5952: the longest run of two or more zero groups (the first on a tie) becomes "::".
    int bestStart = -1, bestLen = 0;
    for (int g = 0; g < 8;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int start = g;
      while (g < 8 && groups[g] == 0) ++g;
      if (g - start > bestLen && g - start >= 2) {
        bestStart = start;
        bestLen = g - start;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == bestStart) {
        out += "::";
        g += bestLen - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') out += ':';
      fmt::format_to(std::back_inserter(out), "{:x}", groups[g]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::string Addr::MarshalText() const {
  return IsValid() ? String() : std::string();
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<Addr> ParseAddr(std::string_view text) {
  if (text.empty()) return Fail(ParseError(text, "unable to parse IP"));
  bool colon = text.find(':') != std::string_view::npos;
  if (!colon) {
    std::array<uint8_t, 4> v4{};
    if (!ParseV4(text, v4)) return Fail(ParseError(text, "unable to parse IP"));
    return Addr::From4(v4);
  }
  std::string_view body = text;
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    body = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return Fail(ParseError(text, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> v6{};
  if (!ParseV6(body, v6)) return Fail(ParseError(text, "unable to parse IP"));
  return Addr::From16(v6, std::move(zone));
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  return JoinHostPort(addr_.String(), port_);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.port_ <=> b.port_;
}

Result<AddrPort> ParseAddrPort(std::string_view text) {
  auto split = SplitHostPort(text);
  if (!split) return Fail(split.error());
  uint16_t port = 0;
  const auto& p = split->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size()) {
    return Fail(Errorf("invalid port \"{}\" parsing \"{}\"", p, text));
  }
  auto addr = ParseAddr(split->host);
  if (!addr) return Fail(addr.error());
  // A bracketed host must be IPv6 and an unbracketed one IPv4.
  if (addr->Is4() != (text.empty() || text.front() != '[')) {
    return Fail(Errorf("invalid ip:port \"{}\"", text));
  }
  return AddrPort(*addr, port);
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return Fail(Errorf("address {}: {}", hostport, why));
  };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;  // where '[' and ']' may not appear any more
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    if (end + 1 != colon) {
      // Either ']' is followed by something other than the last colon, or more colons follow.
      if (hostport[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return JoinHostPort(host, std::string_view(fmt::format("{}", port)));
}

}  // namespace tessik::netip
