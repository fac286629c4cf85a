#include "config/config.h"

#include <chrono>
#include <exception>
#include <shared_mutex>

#include "common/net/ip_kind.h"
#include "common/orderedmap/ordered_map.h"
#include "component/ca/ca.h"
#include "component/iface/iface.h"
#include "config/parsers.h"
#include "config/proxies.h"
#include "constant/path.h"
#include "hub/executor/general.h"
#include "log/log.h"

namespace tessik::config {

namespace {

// Guards proxyNameList; held only to swap or copy the list.
std::shared_mutex proxyNameListMutex;
std::vector<std::string> proxyNameList;

// Puts the general settings that were in force back when the parse ends, however it ends.
class RestoreGeneral {
 public:
  explicit RestoreGeneral(std::function<void()> restore) : restore_(std::move(restore)) {}
  ~RestoreGeneral() { restore_(); }
  RestoreGeneral(const RestoreGeneral&) = delete;
  RestoreGeneral& operator=(const RestoreGeneral&) = delete;

 private:
  std::function<void()> restore_;
};

Result<Config> ParseSections(RawConfig& raw) {
  Config config;
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();

  config.General = parseGeneral(raw);
  // The later steps (geo data above all) load with the document's own settings.
  RestoreGeneral restore(executor::temporaryUpdateGeneral(config.General));

  auto controller = parseController(raw);
  if (!controller) return Fail(controller.error());
  config.Controller = std::move(*controller);

  config.Experimental = {raw.Experimental.QUICGoDisableGSO, raw.Experimental.QUICGoDisableECN,
                         raw.Experimental.IP4PEnable};
  config.IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass,
                     raw.IPTables.DnsRedirect};
  config.NTP = {raw.NTP.Enable,   raw.NTP.Server,      raw.NTP.Port,
                raw.NTP.Interval, raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
  config.Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  config.TLS = {
      raw.TLS.Certificate,    raw.TLS.PrivateKey,
      raw.TLS.ClientAuthType, raw.TLS.ClientAuthCert,
      raw.TLS.EchKey,         raw.TLS.CustomTrustCert.value_or(std::vector<std::string>{})};

  auto proxies = parseProxies(raw);
  if (!proxies) return Fail(proxies.error());
  config.Proxies = std::move(proxies->proxies);
  config.Providers = std::move(proxies->providers);

  auto listeners = parseListeners(raw);
  if (!listeners) return Fail(listeners.error());
  config.Listeners = std::move(*listeners);

  const General inForce = executor::GetGeneral();
  log::Infoln("Geodata Loader mode: {}", inForce.GeodataLoader);
  log::Infoln("Geosite Matcher implementation: {}", inForce.GeositeMatcher);

  auto ruleProviders = parseRuleProviders(raw);
  if (!ruleProviders) return Fail(ruleProviders.error());
  config.RuleProviders = std::move(*ruleProviders);

  auto subRules = parseSubRules(raw, config.Proxies, config.RuleProviders);
  if (!subRules) return Fail(subRules.error());
  config.SubRules = std::move(*subRules);

  auto rules = parseRules(raw.Rule, config.Proxies, config.RuleProviders, config.SubRules, "rules");
  if (!rules) return Fail(rules.error());
  config.Rules = std::move(*rules);

  auto hosts = parseHosts(raw);
  if (!hosts) return Fail(hosts.error());
  config.Hosts = std::move(*hosts);

  if (!raw.IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dnsCfg = parseDNS(raw, config.RuleProviders);
  if (!dnsCfg) return Fail(dnsCfg.error());
  config.DNS = std::move(*dnsCfg);

  parseTun(raw.Tun, config.DNS, config.General);
  parseTuicServer(raw.TuicServer, config.General);

  config.Users = parseAuthentication(raw.Authentication);

  auto tunnels = parseTunnels(raw, config.Proxies);
  if (!tunnels) return Fail(tunnels.error());
  config.Tunnels = std::move(*tunnels);

  auto snifferCfg = parseSniffer(raw.Sniffer, config.RuleProviders);
  if (!snifferCfg) return Fail(snifferCfg.error());
  config.Sniffer = std::move(*snifferCfg);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: {}ms", elapsed.count());
  return config;
}

}  // namespace

std::string GeneralJSON(const General& general) {
  return orderedmap::detail::JsonText(structure::Encode(general, "json"));
}

std::mutex& ConfigurationMutex() {
  static std::mutex mutex;
  return mutex;
}

Result<Config> Parse(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(*raw);
}

Result<Config> ParseRawConfig(RawConfig& raw) {
  std::lock_guard lock(ConfigurationMutex());
  // The boundary of the configuration parse: a library that reports by exception (the
  // regular-expression and YAML readers among them) ends the parse with its message.
  try {
    return ParseSections(raw);
  } catch (const std::exception& e) {
    return Fail(Errorf("configuration parse failed: {}", e.what()));
  }
}

General parseGeneral(const RawConfig& raw) {
  General general;
  Inbound& inbound = general.Inbound;
  inbound.Port = raw.Port;
  inbound.SocksPort = raw.SocksPort;
  inbound.RedirPort = raw.RedirPort;
  inbound.TProxyPort = raw.TProxyPort;
  inbound.MixedPort = raw.MixedPort;
  inbound.ShadowSocksConfig = raw.ShadowSocksConfig;
  inbound.VmessConfig = raw.VmessConfig;
  inbound.AllowLan = raw.AllowLan;
  inbound.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  inbound.LanAllowedIPs = raw.LanAllowedIPs;
  inbound.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  inbound.BindAddress = raw.BindAddress;
  inbound.InboundTfo = raw.InboundTfo;
  inbound.InboundMPTCP = raw.InboundMPTCP;
  general.UnifiedDelay = raw.UnifiedDelay;
  general.Mode = raw.Mode;
  general.LogLevel = raw.LogLevel;
  general.IPv6 = raw.IPv6;
  general.Interface = raw.Interface;
  general.RoutingMark = raw.RoutingMark;
  general.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  general.GeoAutoUpdate = raw.GeoAutoUpdate;
  general.GeoUpdateInterval = raw.GeoUpdateInterval;
  general.GeodataMode = raw.GeodataMode;
  general.GeodataLoader = raw.GeodataLoader;
  general.GeositeMatcher = raw.GeositeMatcher;
  general.TCPConcurrent = raw.TCPConcurrent;
  general.FindProcessMode = raw.FindProcessMode;
  general.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  general.GlobalUA = raw.GlobalUA;
  general.ETagSupport = raw.ETagSupport;
  general.KeepAliveIdle = raw.KeepAliveIdle;
  general.KeepAliveInterval = raw.KeepAliveInterval;
  general.DisableKeepAlive = raw.DisableKeepAlive;
  return general;
}

Result<Controller> parseController(const RawConfig& raw) {
  const constant::Path& path = constant::path();
  if (!raw.ExternalUI.empty() && !path.IsSafePath(raw.ExternalUI)) {
    return Fail(path.ErrNotSafePath(raw.ExternalUI));
  }
  if (!raw.ExternalUIName.empty() &&
      !constant::filepath::IsLocal(path.flavor(), raw.ExternalUIName)) {
    return Fail(Errorf("external UI name is not local: {}", raw.ExternalUIName));
  }
  Controller controller;
  controller.ExternalController = raw.ExternalController;
  controller.ExternalUI = raw.ExternalUI;
  controller.ExternalUIURL = raw.ExternalUIURL;
  controller.ExternalUIName = raw.ExternalUIName;
  controller.Secret = raw.Secret;
  controller.ExternalControllerPipe = raw.ExternalControllerPipe;
  controller.ExternalControllerUnix = raw.ExternalControllerUnix;
  controller.ExternalControllerTLS = raw.ExternalControllerTLS;
  controller.ExternalDohServer = raw.ExternalDohServer;
  controller.Cors = {raw.ExternalControllerCors.AllowOrigins,
                     raw.ExternalControllerCors.AllowPrivateNetwork};
  return controller;
}

bool verifyIP6() {
  if (ca::EnvFlag("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto cache = iface::getCache();
  if (!cache) return true;
  for (const auto& [name, entry] : (*cache)->ifMapByName) {
    for (const net::Prefix& prefix : entry->Addresses) {
      const net::IpAddr ip = prefix.Addr().Unmap();
      if (ip.Is6() && net::IsGlobalUnicast(ip)) return true;
    }
  }
  return false;
}

void SetProxyNameList(std::vector<std::string> names) {
  std::unique_lock lock(proxyNameListMutex);
  proxyNameList = std::move(names);
}

std::vector<std::string> GetProxyNameList() {
  std::shared_lock lock(proxyNameListMutex);
  return proxyNameList;
}

}  // namespace tessik::config
