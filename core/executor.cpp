#include "core/executor.h"

#include <malloc.h>
#include <stdlib.h>

#include <functional>
#include <mutex>

#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/keepalive/keepalive.h"
#include "component/ntp/ntp/service.h"
#include "component/profile/cachefile/cache_file.h"
#include "component/profile/profile.h"
#include "component/resolver/facade.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "constant/path.h"
#include "core/common.h"
#include "core/listeners.h"
#include "core/route/route.h"
#include "dns/enhancer.h"
#include "dns/hosts_search.h"
#include "dns/middleware.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "hub/executor/general.h"
#include "log/log.h"

namespace tessik::core::executor {

namespace {

// Held by ApplyConfig for its whole run; no other operation takes it. Never across a
// suspension: the apply is synchronous.
std::mutex executorMu;

// Guards providerLoadedHook; held only to copy or replace it.
std::mutex hookMu;
std::function<void(const std::string&)> providerLoadedHook;

void CallProviderLoadedHook(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hookMu);
    hook = providerLoadedHook;
  }
  if (hook) hook(name);
}

void updateCertificates(const config::RawTLS& tls) {
  ca::ResetCertificate();
  if (!tls.CustomTrustCert) return;
  for (const auto& cert : *tls.CustomTrustCert) {
    if (auto added = ca::AddCertificate(cert); !added) {
      log::Warnln("{}\nadd error: {}", cert, added.error().Text());
    }
  }
}

void updateExperimental(const config::RawExperimental& experimental) {
  // Set, never cleared: the transports read them once.
  if (experimental.QUICGoDisableGSO) ::setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  if (experimental.QUICGoDisableECN) ::setenv("QUIC_GO_DISABLE_ECN", "true", 1);
  resolver::SetIP4PEnable(experimental.IP4PEnable);
}

void updateNTP(const config::RawNTP& ntp) {
  if (!ntp.Enable) {
    ntp::ReCreateNTPService("", 0, "", false);
    return;
  }
  const std::string host =
      ntp.Server.find(':') != std::string::npos ? "[" + ntp.Server + "]" : ntp.Server;
  ntp::ReCreateNTPService(fmt::format("{}:{}", host, ntp.Port), ntp.Interval, ntp.DialerProxy,
                          ntp.WriteToSystem);
}

void updateSniffer(const sniffer::Config& snifferConfig) {
  auto dispatcher = sniffer::NewDispatcher(snifferConfig);
  if (!dispatcher) log::Warnln("initial sniffer failed, err:{}", dispatcher.error().Text());
  tunnel::UpdateSniffer(dispatcher ? tunnel::NewDispatcherSniffer(*dispatcher) : nullptr);
  log::Infoln("{}", snifferConfig.Enable ? "Sniffer is loaded and working" : "Sniffer is closed");
}

void updateHosts(const std::shared_ptr<config::HostTrie>& hosts) {
  resolver::SetConfiguredHosts(hosts ? std::make_shared<resolver::Hosts>(hosts)
                                     : std::shared_ptr<resolver::Hosts>());
}

// The DNS server re-creates on a worker of its own: the apply does not wait for its sockets
// (a failure to bind is logged there). The call is made here, under the executor's lock, so
// that successive applies are counted in their order; the re-creations then run one at a
// time and the last apply's listeners stay.
void RecreateDnsServer(std::string listen, resolver::ServicePtr service) {
  Spawn(Workers::Default().Next(), dns::ReCreateServer(std::move(listen), std::move(service)));
}

void updateDNS(const config::DNS& c, bool generalIPv6) {
  if (!c.Enable) {
    resolver::SetConfiguredResolver(nullptr);
    resolver::SetConfiguredEnhancer(nullptr);
    resolver::SetConfiguredService(nullptr);
    resolver::SetProxyServerResolver(nullptr);
    resolver::SetDirectDialResolver(nullptr);
    RecreateDnsServer("", nullptr);
    return;
  }
  const bool ipv6 = generalIPv6 && c.IPv6;
  dns::Config rc;
  rc.Main = c.NameServer;
  rc.Fallback = c.Fallback;
  rc.Default = c.DefaultNameserver;
  rc.ProxyServer = c.ProxyServerNameserver;
  rc.DirectServer = c.DirectNameServer;
  rc.DirectFollowPolicy = c.DirectFollowPolicy;
  rc.IPv6 = ipv6;
  rc.IPv6Timeout = c.IPv6Timeout;
  rc.FallbackIPFilter = c.FallbackIPFilter;
  rc.FallbackDomainFilter = c.FallbackDomainFilter;
  rc.Policy = c.NameServerPolicy;
  rc.ProxyServerPolicy = c.ProxyServerPolicy;
  rc.CacheAlgorithm = c.CacheAlgorithm;
  rc.CacheMaxSize = static_cast<int>(c.CacheMaxSize);
  dns::NewResolverResult built = dns::NewResolver(rc);
  auto resolvers = std::make_shared<dns::Resolvers>(built.main, built.proxyServer, built.direct);

  dns::EnhancerOption option;
  option.IPv6 = ipv6;
  option.EnhancedMode = c.EnhancedMode;
  option.Pool = c.FakeIPPool;
  option.Pool6 = c.FakeIPPool6;
  option.FakeIPSkipper = c.FakeIPSkipper;
  option.FakeIPTTL = static_cast<int>(c.FakeIPTTL);
  option.UseHosts = c.UseHosts;
  dns::ResolverEnhancerPtr enhancer = dns::NewEnhancer(option);
  // The fake-IP mappings of the running enhancer carry over.
  if (auto previous =
          std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::ConfiguredEnhancer())) {
    enhancer->PatchFrom(*previous);
  }
  auto service = dns::NewService(
      dns::newHandler(resolvers, enhancer, dns::HostsSearchOf(resolver::ConfiguredHosts())));

  resolver::SetConfiguredResolver(resolvers);
  resolver::SetConfiguredEnhancer(enhancer);
  resolver::SetConfiguredService(service);
  resolver::SetSystemHostsEnabled(c.UseSystemHosts);
  // "Invalid" is true for a resolver that has main upstreams, that is one that can be used.
  resolver::SetProxyServerResolver(
      built.proxyServer && built.proxyServer->Invalid() ? built.proxyServer : built.main);
  resolver::SetDirectDialResolver(built.direct && built.direct->Invalid() ? built.direct
                                                                          : built.main);
  RecreateDnsServer(c.Listen, std::move(service));
}

// The live general settings; installs take the configuration lock, as parses do.
void updateGeneral(const config::General& general) {
  std::lock_guard lock(config::ConfigurationMutex());
  tessik::executor::updateGeneral(general, true);
}

template <typename Map>
void loadProvider(const Map& providers, bool ruleProviders) {
  for (const auto& [name, provider] : providers) {
    if (!provider) continue;
    auto load = [name, provider, ruleProviders]() -> Task<void> {
      if (provider->VehicleType() == constant::provider::VehicleType::Compatible) {
        log::Infoln("Start initial compatible provider {}", name);
      } else {
        log::Infoln("Start initial provider {}", name);
      }
      Status loaded = co_await provider->Initial();
      if (loaded) {
        CallProviderLoadedHook(name);
      } else if (ruleProviders) {
        log::Warnln("initial rule provider {} error: {}", name, loaded.error().Text());
      } else {
        log::Warnln("initial proxy provider {} error: {}", name, loaded.error().Text());
      }
    };
    Spawn(Workers::Default().Next(), std::move(load));
  }
}

// The geo settings are only reported back. The dashboard is fetched when its directory is
// still empty, beside the apply: the apply runs on a worker, which a download must not hold.
void updateUpdater(const config::RawConfig& raw) {
  updater::SetGeoAutoUpdate(raw.GeoAutoUpdate);
  updater::SetGeoUpdateInterval(raw.GeoUpdateInterval);
  auto ui = std::make_shared<updater::UIUpdater>(
      updater::NewUiUpdater(raw.ExternalUI, raw.ExternalUIURL, raw.ExternalUIName));
  updater::SetDefaultUIUpdater(ui);
  if (!ui->AutoDownload()) return;
  Spawn(Workers::Default().Next(), [ui]() -> Task<void> { co_await ui->AutoDownloadUI(); });
}

void restoreSelections() {
  auto selected = cachefile::Cache().SelectedMap();
  if (!selected) return;
  patchSelectGroup(*selected);
}

}  // namespace

void applyRoute(const config::RawConfig& raw) {
  if (!raw.ExternalUI.empty()) route::SetUIPath(constant::path().Resolve(raw.ExternalUI));
  route::Config cfg;
  cfg.Addr = raw.ExternalController;
  cfg.TLSAddr = raw.ExternalControllerTLS;
  cfg.UnixAddr = raw.ExternalControllerUnix;
  cfg.PipeAddr = raw.ExternalControllerPipe;
  cfg.Secret = raw.Secret;
  cfg.Certificate = raw.TLS.Certificate;
  cfg.PrivateKey = raw.TLS.PrivateKey;
  cfg.ClientAuthType = raw.TLS.ClientAuthType;
  cfg.ClientAuthCert = raw.TLS.ClientAuthCert;
  cfg.EchKey = raw.TLS.EchKey;
  cfg.DohServer = raw.ExternalDohServer;
  cfg.IsDebug = raw.LogLevel == log::LogLevel::DEBUG;
  cfg.Cors.AllowOrigins.assign(raw.ExternalControllerCors.AllowOrigins.begin(),
                               raw.ExternalControllerCors.AllowOrigins.end());
  cfg.Cors.AllowPrivateNetwork = raw.ExternalControllerCors.AllowPrivateNetwork;
  route::ReCreateServer(std::move(cfg));
}

Result<std::string> readConfig(const std::string& path) {
  auto bytes = readFile(path);
  if (bytes && bytes->empty()) return Fail(fmt::format("configuration file {} is empty", path));
  return bytes;
}

namespace {

// The running configuration of a raw document: the parse builds the proxies, groups, rules,
// listeners and the rest; the raw record stays beside them for the actions that patch it.
Result<ConfigPtr> Build(config::RawConfig raw) {
  auto parsed = config::ParseRawConfig(raw);
  if (!parsed) return Fail(parsed.error());
  auto cfg = std::make_shared<Config>();
  cfg->General = std::move(parsed->General);
  cfg->Proxies = std::move(parsed->Proxies);
  cfg->ProxyNames = config::GetProxyNameList();
  cfg->Providers = std::move(parsed->Providers);
  cfg->Rules = std::move(parsed->Rules);
  cfg->SubRuleLists = std::move(parsed->SubRules);
  if (cfg->SubRuleLists) {
    for (const auto& [name, list] : *cfg->SubRuleLists) cfg->SubRules.emplace(name, list);
  }
  cfg->RuleProviders = std::move(parsed->RuleProviders);
  cfg->Listeners = std::move(parsed->Listeners);
  cfg->DNS = std::move(parsed->DNS);
  cfg->Hosts = std::move(parsed->Hosts);
  cfg->Sniffer = std::move(parsed->Sniffer);
  for (const utils::Value& entry : parsed->Tunnels) {
    // The parse checked every entry already.
    if (auto forward = listener::config::UnmarshalYAML(entry)) {
      cfg->Tunnels.push_back(std::move(*forward));
    }
  }
  cfg->Raw = std::move(raw);
  return ConfigPtr(std::move(cfg));
}

}  // namespace

Result<ConfigPtr> Parse(std::string_view document) {
  auto raw = config::UnmarshalRawConfig(document);
  if (!raw) return Fail(raw.error());
  return Build(std::move(*raw));
}

Result<ConfigPtr> ParseWithPath(const std::string& path) {
  auto bytes = readConfig(path);
  if (!bytes) return Fail(bytes.error());
  return Parse(*bytes);
}

ConfigPtr ParseDefault() {
  auto built = Build(config::DefaultRawConfig());
  if (built) return *built;
  // The built-in document always parses; should it not, run with nothing rather than stop.
  log::Errorln("built-in configuration error: {}", built.error().Text());
  auto cfg = std::make_shared<Config>();
  cfg->Raw = config::DefaultRawConfig();
  return cfg;
}

void ApplyConfig(const Config& cfg) {
  std::lock_guard lock(executorMu);
  const auto& raw = cfg.Raw;
  log::SetLevel(raw.LogLevel);
  tunnel::OnSuspend();
  updateCertificates(raw.TLS);
  updateExperimental(raw.Experimental);
  updateUsers(raw.Authentication);
  tunnel::UpdateProxies(cfg.Proxies, cfg.Providers);
  tunnel::UpdateRules(cfg.Rules, cfg.SubRules, cfg.RuleProviders);
  updateSniffer(cfg.Sniffer);
  updateHosts(cfg.Hosts);
  updateGeneral(cfg.General);
  updateNTP(raw.NTP);
  updateDNS(cfg.DNS, cfg.General.IPv6);
  updateTunnels(cfg.Tunnels);
  tunnel::OnInnerLoading();
  initInnerTcp();
  loadProvider(cfg.Providers, false);
  profile::StoreSelected.store(raw.Profile.StoreSelected);
  if (raw.Profile.StoreSelected) restoreSelections();
  loadProvider(cfg.RuleProviders, true);
  updateUpdater(raw);
  FreeMemory();
  tunnel::OnRunning();
  resolver::ResetConnection();
}

void Shutdown() {
  resolver::StoreFakePoolState();
  log::Warnln("Velmora shutting down");
}

void SetProviderLoadedHook(std::function<void(const std::string& name)> hook) {
  std::lock_guard lock(hookMu);
  providerLoadedHook = std::move(hook);
}

}  // namespace tessik::core::executor
