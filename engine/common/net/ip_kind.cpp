#include "common/net/ip_kind.h"

#include <fmt/format.h>

namespace tessik::net {

bool IsLinkLocalUnicast(const IpAddr& raw) {
  IpAddr ip = raw.Unmap();
  auto b = ip.Bytes();
  if (ip.Is4()) return b[0] == 169 && b[1] == 254;
  if (ip.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

bool IsMulticast(const IpAddr& raw) {
  IpAddr ip = raw.Unmap();
  auto b = ip.Bytes();
  if (ip.Is4()) return (b[0] & 0xf0) == 0xe0;
  if (ip.Is6()) return b[0] == 0xff;
  return false;
}

bool IsGlobalUnicast(const IpAddr& raw) {
  IpAddr ip = raw.Unmap();
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback()) return false;
  if (IsMulticast(ip) || IsLinkLocalUnicast(ip)) return false;
  if (ip.Is4() && ip == IpAddr::V4(255, 255, 255, 255)) return false;
  return true;
}

bool Prefix::Contains(const IpAddr& ip) const {
  if (!IsValid() || ip.Is4() != addr.Is4() || ip.Is6() != addr.Is6()) return false;
  auto a = addr.Bytes();
  auto b = ip.Bytes();
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  if (int rest = bits % 8; rest != 0) {
    auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((a[full] & mask) != (b[full] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  return fmt::format("{}/{}", addr.String(), bits);
}

}  // namespace tessik::net
