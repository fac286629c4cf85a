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


}  // namespace tessik::net
