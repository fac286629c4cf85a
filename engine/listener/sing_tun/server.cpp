#include "listener/sing_tun/server.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/net/host_port.h"
#include "component/iface/iface.h"
#include "component/resolver/facade.h"
#include "component/resolver/system_dns_blacklist.h"
#include "listener/sing_tun/link_dns.h"
#include "log/log.h"

namespace tessik::listener::sing_tun {

namespace {

std::optional<uint32_t> ParseUint32(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

template <typename T>
Result<std::vector<Range<T>>> ParseRanges(std::vector<Range<T>> ranges,
                                          const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return Fail("missing ':' in range: " + text);
    if (colon == 0) return Fail("missing range start: " + text);
    if (colon == text.size() - 1) return Fail("missing range end: " + text);
    const std::string_view startText = std::string_view(text).substr(0, colon);
    const std::string_view endText = std::string_view(text).substr(colon + 1);
    auto start = ParseUint32(startText);
    if (!start) {
      return Fail(Errorf("parse range start: strconv.ParseUint: parsing \"{}\": invalid syntax",
                         startText));
    }
    auto end = ParseUint32(endText);
    if (!end) {
      return Fail(
          Errorf("parse range end: strconv.ParseUint: parsing \"{}\": invalid syntax", endText));
    }
    ranges.push_back({static_cast<T>(*start), static_cast<T>(*end)});
  }
  return ranges;
}

template <typename T, typename V>
std::vector<T> Values(const std::optional<std::vector<V>>& list) {
  return list ? std::vector<T>(list->begin(), list->end()) : std::vector<T>();
}

std::string PrefixList(const std::vector<net::Prefix>& prefixes) {
  std::string out = "[";
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (i > 0) out += ' ';
    out += prefixes[i].String();
  }
  return out + "]";
}

std::string LowerStack(constant::TUNStack stack) {
  std::string text(constant::String(stack));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The route lists of one kind, IPv4 and IPv6 apart.
void SplitFamilies(std::initializer_list<const std::optional<std::vector<net::Prefix>>*> lists,
                   std::vector<net::Prefix>& v4, std::vector<net::Prefix>& v6) {
  for (const auto* list : lists) {
    if (!*list) continue;
    for (const auto& prefix : **list) (prefix.Addr().Is4() ? v4 : v6).push_back(prefix);
  }
}

// The device's queues: one reader thread each, as many as the workers that serve the
// connections behind them, at most eight.
uint32_t TunQueues() {
  return static_cast<uint32_t>(std::clamp<size_t>(Workers::Default().Size(), 1, 8));
}

// A device creation that fails slowly is tried again, up to three times; a fast failure is
// final at once.
Result<std::unique_ptr<Device>> tunNew(const DeviceOptions& options) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const auto began = std::chrono::steady_clock::now();
    auto device = Device::Open(options);
    if (device) return device;
    if (std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) {
      return Fail(device.error());
    }
    log::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", device.error().Text(), attempt,
                kAttempts);
    if (attempt == kAttempts) return Fail(device.error());
  }
}

}  // namespace

Result<std::vector<Range<uint16_t>>> parseRange(std::vector<Range<uint16_t>> ranges,
                                                const std::vector<std::string>& texts) {
  return ParseRanges(std::move(ranges), texts);
}
Result<std::vector<Range<uint32_t>>> parseRange(std::vector<Range<uint32_t>> ranges,
                                                const std::vector<std::string>& texts) {
  return ParseRanges(std::move(ranges), texts);
}

Result<AddrPort> ParseDnsHijack(std::string_view entry) {
  std::string text(entry);
  if (auto scheme = text.find("://"); scheme != std::string::npos) text = text.substr(scheme + 3);
  if (auto any = text.find("any"); any != std::string::npos) text.replace(any, 3, "0.0.0.0");
  auto hp = net::SplitHostPort(text);
  std::optional<net::IpAddr> ip;
  uint16_t port = 0;
  bool portOk = false;
  if (hp) {
    ip = net::IpAddr::Parse(hp->host);
    auto [ptr, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    portOk = !hp->port.empty() && ec == std::errc() && ptr == hp->port.data() + hp->port.size();
  }
  if (!ip || !portOk) {
    return Fail(Errorf("parse dns-hijack url error: ParseAddrPort(\"{}\"): invalid address", text));
  }
  return AddrPort{ip->Unmap(), port};
}

std::string AddressText(const std::string& name, const config::Tun& options, uint32_t mtu) {
  return fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", name,
                     PrefixList(options.Inet4Address), PrefixList(options.Inet6Address), mtu,
                     options.AutoRoute, options.AutoRedirect, constant::String(options.Stack));
}

std::string cDialerInterfaceFinder::DefaultInterfaceName(const net::IpAddr& address) {
  if (!address.IsUnspecified()) {
    if (auto iface = iface::ResolveInterfaceByAddr(address); iface && *iface) {
      return (*iface)->Name;
    }
  }
  return DefaultRouteInterface(address.Is4() ? AF_INET : AF_INET6);
}

std::string cDialerInterfaceFinder::FindInterfaceName(const net::IpAddr& destination) {
  for (const auto& candidate :
       {destination, net::IpAddr::V4Any(), net::IpAddr::V6(std::array<uint8_t, 16>{})}) {
    const std::string name = DefaultInterfaceName(candidate);
    if (name == tunName_) {
      log::Warnln("[TUN] Auto detect interface for {} get same name with tun",
                  destination.String());
      continue;
    }
    if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for {} get empty name.", destination.String());
      continue;
    }
    log::Debugln("[TUN] Auto detect interface for {} --> {}", destination.String(), name);
    return name;
  }
  log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback",
              destination.String());
  return "<invalid>";
}

Result<std::unique_ptr<Listener>> Listener::New(TunnelPtr tunnel,
                                                tessik::inbound::Additions additions,
                                                config::Tun options) {
  // 1. The options as the running listener keeps them.
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-TUN");
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;
  std::string tunName = options.Device;
  if (options.FileDescriptor == 0 && tunName.empty()) tunName = std::string(kDefaultDeviceName);
  if (options.FileDescriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}",
                options.FileDescriptor, options.Device);
  }
  if (options.FileDescriptor == 0) options.Device = tunName;
  // 2. Route lists.
  DeviceOptions device;
  SplitFamilies({&options.RouteAddress, &options.Inet4RouteAddress, &options.Inet6RouteAddress},
                device.Inet4RouteAddress, device.Inet6RouteAddress);
  SplitFamilies({&options.RouteExcludeAddress, &options.Inet4RouteExcludeAddress,
                 &options.Inet6RouteExcludeAddress},
                device.Inet4RouteExcludeAddress, device.Inet6RouteExcludeAddress);
  // 3. Ranges: handed to a device library that acts on them only where the platform has
  // per-user routing; checked all the same.
  auto checkRanges = [](auto single, const auto& values, const auto& texts,
                        std::string_view what) -> Status {
    std::vector<decltype(single)> ranges;
    for (auto value : Values<decltype(single.start)>(values)) ranges.push_back({value, value});
    if (auto r = parseRange(std::move(ranges), Values<std::string>(texts)); !r) {
      return Fail(Error::Wrap(r.error(), what));
    }
    return {};
  };
  for (auto st : {checkRanges(Range<uint32_t>{}, options.IncludeUID, options.IncludeUIDRange,
                              "parse include_uid_range"),
                  checkRanges(Range<uint32_t>{}, options.ExcludeUID, options.ExcludeUIDRange,
                              "parse exclude_uid_range"),
                  checkRanges(Range<uint16_t>{}, options.ExcludeSrcPort,
                              options.ExcludeSrcPortRange, "parse exclude_src_port_range"),
                  checkRanges(Range<uint16_t>{}, options.ExcludeDstPort,
                              options.ExcludeDstPortRange, "parse exclude_dst_port_range")}) {
    if (!st) return Fail(st.error());
  }
  // 5. DNS hijack targets: the entries, then the address after each of the TUN's own.
  std::vector<AddrPort> dnsAddrPorts;
  for (const auto& entry : options.DNSHijack) {
    auto target = ParseDnsHijack(entry);
    if (!target) return Fail(target.error());
    dnsAddrPorts.push_back(*target);
  }
  std::vector<std::string> dnsServerIp;
  std::vector<net::Prefix> inet6 = options.Inet6Address;
  for (const auto* list : {&options.Inet4Address, &inet6}) {
    for (const auto& prefix : *list) {
      const net::IpAddr next = NextAddr(prefix.Addr());
      dnsAddrPorts.push_back({next, 53});
      dnsServerIp.push_back(next.String());
    }
  }
  // 6. Handler.
  auto common = sing::ListenerHandler::NewListenerHandler(
      sing::ListenerConfig{tunnel, constant::Type::TUN, additions, {}});
  if (!common) return Fail(common.error());
  auto handler = std::make_shared<const ListenerHandler>(
      std::move(*common), std::move(dnsAddrPorts), options.Inet4Address, options.Inet6Address,
      options.DisableICMPForwarding);
  // 7.
  std::unique_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->handler_ = handler;
  l->tunName_ = tunName;
  auto failed = [&l](Error err) -> Result<std::unique_ptr<Listener>> {
    (void)l->Close();
    return Fail(std::move(err));
  };
  // 9. Monitors.
  if (options.AutoRoute || options.AutoDetectInterface) {
    auto lastDefault = std::make_shared<std::string>(DefaultRouteInterface(AF_INET));
    auto mu = std::make_shared<std::mutex>();
    auto monitor = NetworkMonitor::Start([lastDefault, mu] {
      std::string now = DefaultRouteInterface(AF_INET);
      {
        std::lock_guard lock(*mu);
        if (now == *lastDefault) return;
        *lastDefault = now;
      }
      if (now.empty()) {
        log::Errorln("[TUN] default interface lost by monitor");
      } else {
        log::Warnln("[TUN] default interface changed by monitor, => {}", now);
      }
      iface::ResetCache();
      resolver::ResetConnection();
    });
    if (!monitor) return failed(Error::Wrap(monitor.error(), "start DefaultInterfaceMonitor"));
    l->monitor_ = std::move(*monitor);
    if (options.AutoDetectInterface) {
      auto finder = std::make_shared<cDialerInterfaceFinder>(tunName);
      l->cDialerInterfaceFinder_ = finder;
      std::shared_ptr<dialer::InterfaceFinder> none;
      if (!dialer::CompareAndSwapGlobalInterfaceFinder(none, finder)) {
        return failed(Error::New("not allowed two tun listener using auto-detect-interface"));
      }
    }
  }
  // 10, 11. The device.
  device.Name = tunName;
  device.MTU = options.MTU == 0 ? 9000 : options.MTU;
  device.GSO = options.GSO;
  device.GSOMaxSize = options.GSOMaxSize;
  device.Queues = TunQueues();
  device.Inet4Address = options.Inet4Address;
  device.Inet6Address = options.Inet6Address;
  device.AutoRoute = options.AutoRoute;
  device.StrictRoute = options.AutoRoute && options.StrictRoute;
  if (device.StrictRoute) {
    // The core's own sockets carry a mark, by which the strict route lets their DNS out.
    if (dialer::ConfiguredRoutingMark() == 0) {
      const uint32_t mark =
          options.AutoRedirectOutputMark == 0 ? 8228 : options.AutoRedirectOutputMark;
      l->autoRedirectOutputMark_ = static_cast<int32_t>(mark);
      dialer::SetTunRoutingMark(l->autoRedirectOutputMark_);
    }
    device.StrictRouteMark = static_cast<uint32_t>(dialer::GlobalRoutingMark());
  }
  device.TableIndex = options.IPRoute2TableIndex == 0 ? 2022 : options.IPRoute2TableIndex;
  device.RuleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : options.IPRoute2RuleIndex;
  device.FileDescriptor = options.FileDescriptor;
  auto tunIf = tunNew(device);
  if (!tunIf) return failed(Error::Wrap(tunIf.error(), "configure tun interface"));
  // 12.
  l->dnsServerIp_ = dnsServerIp;
  resolver::AddSystemDnsBlacklist(dnsServerIp);
  // 13. The stack.
  l->tunIf_ = std::move(*tunIf);
  StackOptions stackOptions;
  stackOptions.Fds = l->tunIf_->Fds();
  stackOptions.VnetHdr = l->tunIf_->VnetHdr();
  stackOptions.GSOMaxSize = device.GSOMaxSize;
  stackOptions.MTU = device.MTU;
  stackOptions.Inet4Address = options.Inet4Address;
  stackOptions.Inet6Address = options.Inet6Address;
  stackOptions.EndpointIndependentNat = options.EndpointIndependentNat;
  stackOptions.UDPTimeout =
      std::chrono::seconds(options.UDPTimeout == 0 ? 300 : options.UDPTimeout);
  stackOptions.Handler = handler;
  auto stack = Stack::New(LowerStack(options.Stack), std::move(stackOptions));
  if (!stack) return failed(stack.error());
  l->tunStack_ = std::move(*stack);
  // The adapter's DNS: the address after the first of each family, where resolved runs.
  if (ResolvedRuns()) {
    std::vector<net::IpAddr> servers;
    for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
      if (list->empty()) continue;
      const net::IpAddr next = NextAddr(list->front().Addr());
      if (list->front().Contains(next)) servers.push_back(next);
    }
    if (!servers.empty()) {
      if (auto st = SetLinkDns(l->tunIf_->Index(), servers); !st) {
        log::Warnln("[TUN] set the DNS of {}: {}", tunName, st.error());
      } else {
        l->linkDns_ = true;
      }
    }
  }
  // 14.
  if (!options.AutoDetectInterface) resolver::ResetConnection();
  l->addrStr_ = AddressText(tunName, options, device.MTU);
  return l;
}

Listener::~Listener() {
  (void)Close();
}

Status Listener::Close() {
  if (closed_) return {};
  closed_ = true;
  resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
  if (autoRedirectOutputMark_ != 0) dialer::SetTunRoutingMark(0);
  if (cDialerInterfaceFinder_) {
    auto mine = cDialerInterfaceFinder_;
    (void)dialer::CompareAndSwapGlobalInterfaceFinder(mine, nullptr);
  }
  Status result;
  if (linkDns_ && tunIf_) {
    if (auto st = RevertLinkDns(tunIf_->Index()); !st) {
      log::Warnln("[TUN] revert the DNS of {}: {}", tunName_, st.error());
    }
  }
  if (tunStack_) {
    if (auto st = tunStack_->Close(); !st) result = st;
  }
  if (tunIf_) {
    if (auto st = tunIf_->Close(); !st) result = st;
  }
  if (monitor_) {
    if (auto st = monitor_->Close(); !st) result = st;
  }
  return result;
}

void Listener::OnReload() {
  if (autoRedirectOutputMark_ != 0) dialer::SetTunRoutingMark(autoRedirectOutputMark_);
  if (!cDialerInterfaceFinder_) return;
  std::shared_ptr<dialer::InterfaceFinder> none;
  (void)dialer::CompareAndSwapGlobalInterfaceFinder(none, cDialerInterfaceFinder_);
}

}  // namespace tessik::listener::sing_tun
