#pragma once
// The kinds of outbound adapters and groups.

#include <cstdint>
#include <string_view>

#include "common/enum_format.h"

namespace tessik::constant {

enum class AdapterType : int64_t {
  Direct = 0,
  Reject = 1,
  RejectDrop = 2,
  Compatible = 3,
  Pass = 4,
  Dns = 5,
  Relay = 6,
  Selector = 7,
  Fallback = 8,
  URLTest = 9,
  LoadBalance = 10,
  Shadowsocks = 11,
  ShadowsocksR = 12,
  Snell = 13,
  Socks5 = 14,
  Http = 15,
  Vmess = 16,
  Vless = 17,
  Trojan = 18,
  Hysteria = 19,
  Hysteria2 = 20,
  WireGuard = 21,
  Tuic = 22,
  Ssh = 23,
  Mieru = 24,
  AnyTLS = 25,
  Sudoku = 26,
  Masque = 27,
  TrustTunnel = 28,
};
// The kind's text ("Direct", "URLTest", ...); any other value "Unknown".
std::string_view String(AdapterType type);

}  // namespace tessik::constant
