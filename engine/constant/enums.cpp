// Texts and configuration readers of the DNS, TUN, adapter and rule enumerations.

#include <array>
#include <string>

#include "constant/adapter_type.h"
#include "constant/dns.h"
#include "constant/rule_type.h"
#include "constant/tun.h"

namespace tessik::constant {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <typename E, size_t N>
std::string_view TextOf(E value, const std::array<std::string_view, N>& texts,
                        std::string_view other) {
  auto i = static_cast<int64_t>(value);
  if (i < 0 || i >= static_cast<int64_t>(N)) return other;
  return texts[i];
}

// The index of the lower-cased text in `accepted`, or -1.
template <size_t N>
int Find(std::string_view text, const std::array<std::string_view, N>& accepted) {
  std::string lower = Lower(text);
  for (size_t i = 0; i < N; ++i) {
    if (accepted[i] == lower) return static_cast<int>(i);
  }
  return -1;
}

constexpr std::array<std::string_view, 4> kDNSModeTexts = {"normal", "fake-ip", "redir-host",
                                                           "hosts"};
constexpr std::array<std::string_view, 3> kDNSModeParse = {"normal", "fake-ip", "redir-host"};
constexpr std::array<std::string_view, 5> kDNSPreferTexts = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                             "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeTexts = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 3> kTUNStackTexts = {"gVisor", "System", "Mixed"};
constexpr std::array<std::string_view, 3> kTUNStackParse = {"gvisor", "system", "mixed"};

constexpr std::array<std::string_view, 29> kAdapterTypeTexts = {
    "Direct",       "Reject",   "RejectDrop", "Compatible", "Pass",        "Dns",
    "Relay",        "Selector", "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks",
    "ShadowsocksR", "Snell",    "Socks5",     "Http",       "Vmess",       "Vless",
    "Trojan",       "Hysteria", "Hysteria2",  "WireGuard",  "Tuic",        "Ssh",
    "Mieru",        "AnyTLS",   "Sudoku",     "Masque",     "TrustTunnel"};

constexpr std::array<std::string_view, 35> kRuleTypeTexts = {"Domain",
                                                             "DomainSuffix",
                                                             "DomainKeyword",
                                                             "DomainRegex",
                                                             "DomainWildcard",
                                                             "GeoSite",
                                                             "GeoIP",
                                                             "SrcGeoIP",
                                                             "IPASN",
                                                             "SrcIPASN",
                                                             "IPCIDR",
                                                             "SrcIPCIDR",
                                                             "IPSuffix",
                                                             "SrcIPSuffix",
                                                             "SrcPort",
                                                             "DstPort",
                                                             "InPort",
                                                             "DSCP",
                                                             "InUser",
                                                             "InName",
                                                             "InType",
                                                             "ProcessName",
                                                             "ProcessPath",
                                                             "ProcessNameRegex",
                                                             "ProcessPathRegex",
                                                             "ProcessNameWildcard",
                                                             "ProcessPathWildcard",
                                                             "RuleSet",
                                                             "Network",
                                                             "Uid",
                                                             "SubRules",
                                                             "Match",
                                                             "AND",
                                                             "OR",
                                                             "NOT"};

}  // namespace

std::string_view String(DNSMode mode) {
  return TextOf(mode, kDNSModeTexts, "unknown");
}

Status UnmarshalText(std::string_view text, DNSMode& out) {
  int i = Find(text, kDNSModeParse);
  if (i < 0) return Fail("invalid mode");
  out = static_cast<DNSMode>(i);
  return {};
}

std::string_view String(DNSPrefer prefer) {
  return TextOf(prefer, kDNSPreferTexts, "dual");
}

Status UnmarshalText(std::string_view text, DNSPrefer& out) {
  int i = Find(text, kDNSPreferTexts);
  out = i < 0 ? DNSPrefer::DualStack : static_cast<DNSPrefer>(i);
  return {};
}

std::string_view String(FilterMode mode) {
  return TextOf(mode, kFilterModeTexts, "unknown");
}

Status UnmarshalText(std::string_view text, FilterMode& out) {
  int i = Find(text, kFilterModeTexts);
  if (i < 0) return Fail("invalid mode");
  out = static_cast<FilterMode>(i);
  return {};
}

std::string_view String(TUNStack stack) {
  return TextOf(stack, kTUNStackTexts, "unknown");
}

Status UnmarshalText(std::string_view text, TUNStack& out) {
  int i = Find(text, kTUNStackParse);
  if (i < 0) return Fail("invalid tun stack");
  out = static_cast<TUNStack>(i);
  return {};
}

std::string_view String(AdapterType type) {
  return TextOf(type, kAdapterTypeTexts, "Unknown");
}

std::string_view String(RuleType type) {
  return TextOf(type, kRuleTypeTexts, "Unknown");
}

}  // namespace tessik::constant
