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
#include "component/resolver/resolver.h"
#include "constant/path.h"
#include "core/common.h"
#include "core/listeners.h"
#include "core/route/route.h"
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

void updateSniffer(const config::RawSniffer& sniffer) {
  log::Infoln("{}", sniffer.Enable ? "Sniffer is loaded and working" : "Sniffer is closed");
}

// The live settings of the general section.
void updateGeneral(const config::RawConfig& raw) {
  tunnel::SetMode(raw.Mode);
  tunnel::SetFindProcessMode(raw.FindProcessMode);
  dialer::SetConcurrentDial(raw.TCPConcurrent);
  dialer::SetGlobalInterfaceName(raw.Interface);
  keepalive::SetDisableKeepAlive(raw.DisableKeepAlive);
  resolver::SetIPv6Disabled(!raw.IPv6);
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

Result<ConfigPtr> Parse(std::string_view document) {
  auto raw = config::UnmarshalRawConfig(document);
  if (!raw) return Fail(raw.error());
  auto cfg = std::make_shared<Config>();
  cfg->Raw = std::move(*raw);
  return ConfigPtr(std::move(cfg));
}

Result<ConfigPtr> ParseWithPath(const std::string& path) {
  auto bytes = readConfig(path);
  if (!bytes) return Fail(bytes.error());
  return Parse(*bytes);
}

ConfigPtr ParseDefault() {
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
  updateSniffer(raw.Sniffer);
  updateGeneral(raw);
  updateNTP(raw.NTP);
  tunnel::OnInnerLoading();
  initInnerTcp();
  loadProvider(cfg.Providers, false);
  profile::StoreSelected.store(raw.Profile.StoreSelected);
  if (raw.Profile.StoreSelected) restoreSelections();
  loadProvider(cfg.RuleProviders, true);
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
