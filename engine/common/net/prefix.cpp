#include "common/net/prefix.h"

#include <array>
#include <charconv>

namespace tessik::net {

namespace {

int FamilyBits(const IpAddr& ip) {
  return ip.Is4() ? 32 : ip.Is6() ? 128 : -1;
}

// The address with every bit after the first `bits` set to `fill`.
IpAddr FillHostBits(const IpAddr& ip, int bits, bool fill) {
  std::array<uint8_t, 16> bytes = ip.As16Array();
  const int width = FamilyBits(ip);
  for (int i = bits; i < width; ++i) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (i % 8));
    if (fill) {
      bytes[i / 8] |= mask;
    } else {
      bytes[i / 8] &= static_cast<uint8_t>(~mask);
    }
  }
  if (ip.Is4()) return IpAddr::V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  return IpAddr::V6(bytes);
}

}  // namespace

Prefix::Prefix(IpAddr addr, int bits) {
  const int width = FamilyBits(addr);
  if (width < 0 || bits < 0 || bits > width) return;
  addr_ = std::move(addr);
  bits_ = bits;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("invalid prefix \"{}\": {}", text, why));
  };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view bitsText = text.substr(slash + 1);
  auto addr = IpAddr::Parse(addrText);
  if (!addr) return fail(fmt::format("invalid IP address \"{}\"", addrText));
  if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  int bits = -1;
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() ||
      (bitsText.size() > 1 && bitsText[0] == '0')) {
    return fail(fmt::format("bad bits after slash: \"{}\"", bitsText));
  }
  if (bits < 0 || bits > FamilyBits(*addr)) return fail("prefix length out of range");
  return Prefix(std::move(*addr), bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  return Prefix(FillHostBits(addr_, bits_, false), bits_);
}

IpAddr Prefix::First() const {
  return IsValid() ? FillHostBits(addr_, bits_, false) : IpAddr();
}

IpAddr Prefix::Last() const {
  return IsValid() ? FillHostBits(addr_, bits_, true) : IpAddr();
}

bool Prefix::Contains(const IpAddr& ip) const {
  if (!IsValid() || ip.Is4() != addr_.Is4() || ip.Is6() != addr_.Is6()) return false;
  const auto& a = addr_.As16Array();
  const auto& b = ip.As16Array();
  const int whole = bits_ / 8;
  for (int i = 0; i < whole; ++i) {
    if (a[i] != b[i]) return false;
  }
  if (const int rest = bits_ % 8; rest != 0) {
    const uint8_t mask = static_cast<uint8_t>(0xFFu << (8 - rest));
    if ((a[whole] & mask) != (b[whole] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

}  // namespace tessik::net
