#include "core/common.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <system_error>

#include "adapter/outboundgroup/group.h"
#include "adapter/provider/provider.h"
#include "common/convert/protected_config.h"
#include "common/net/addr.h"
#include "common/read_file.h"
#include "common/utils/json.h"
#include "component/dialer/dialer.h"
#include "component/mmdb/mmdb.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"
#include "component/updater/geo.h"
#include "config/raw_config.h"
#include "constant/filepath.h"
#include "constant/path.h"
#include "constant/test_url.h"
#include "core/executor.h"
#include "core/listeners.h"
#include "log/log.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace tessik::core {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> initialized{false};

Error FileError(std::string_view op, std::string_view path, const std::error_code& ec) {
  return Error::WithCause(fmt::format("{} {}: {}", op, path, ec.message()), Error::FromCode(ec));
}

}  // namespace

sync::Mutex& RunLock() {
  // Never destroyed: action tasks may still hold or wait for it when the process exits.
  static auto* const lock = new sync::Mutex();
  return *lock;
}

bool Initialized() {
  return initialized.load(std::memory_order_acquire);
}

void SetInitialized(bool on) {
  initialized.store(on, std::memory_order_release);
}

bool& Running() {
  static bool running = false;
  return running;
}

namespace detail {

void RunOnControlThread(std::function<void()> job) {
  // Two threads: a long parse never holds up a file removal; never destroyed (jobs may still
  // run when the process exits, which ends them).
  static auto* const pool = new asio::thread_pool(2);
  asio::post(*pool, std::move(job));
}

}  // namespace detail

void FreeMemory() {
  malloc_trim(0);
}

Result<std::string> readFile(std::string_view path) {
  // The core may run as root: the files the app or a dashboard names are read only from the
  // user's own directories.
  if (!constant::path().IsSafePath(path)) return Fail(constant::path().ErrNotSafePath(path));
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return Fail(FileError("stat", path, ec));
  // Large subscriptions reach tens of megabytes; the cap only stops a wrong path.
  auto bytes = ReadSmallFile(std::string(path), 256 << 20, FinalLink::Refuse);
  if (!bytes) return Fail(bytes.error());
  if (bytes->empty()) return bytes;
  return convert::DecryptConfig(std::move(*bytes));
}

bool IsSafeFilePath(std::string_view path) {
  return constant::path().IsSafeEntry(path);
}

Status RemovePath(const std::string& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec == std::errc::no_such_file_or_directory || status.type() == fs::file_type::not_found) {
    return {};
  }
  if (ec) return Fail(FileError("lstat", path, ec));
  if (status.type() == fs::file_type::directory) {
    fs::remove_all(path, ec);
    if (ec) return Fail(FileError("remove", path, ec));
    return {};
  }
  fs::remove(path, ec);
  if (ec) return Fail(FileError("remove", path, ec));
  return {};
}

// --- configuration ---

namespace {
std::atomic<int64_t> appVersion{0};
}  // namespace

void SetAppVersion(int64_t version) {
  appVersion.store(version, std::memory_order_relaxed);
}

SetupParams DefaultSetupParams() {
  return SetupParams{{}, std::string(constant::kBuiltinTestURL)};
}

namespace {
// The configuration the engine runs; none before the first apply. Read and replaced under the
// run-lock.
executor::ConfigPtr& RunningConfig() {
  static auto* const running = new executor::ConfigPtr();
  return *running;
}
}  // namespace

Task<Status> applyConfig(SetupParams params) {
  FreeMemory();
  auto guard = co_await RunLock().Lock();
  constant::SetDefaultTestURL(params.TestURL);
  const std::string file = constant::path().Resolve(constant::path().Config());
  auto job = [file] { return executor::ParseWithPath(file); };
  Result<executor::ConfigPtr> parsed = co_await OffWorker(std::move(job));
  const bool replacing = RunningConfig() != nullptr;
  if (!parsed) {
    // A profile that does not parse never replaces a working one: the running configuration,
    // listeners and selections stay. Only an engine that runs nothing yet gets the defaults.
    if (RunningConfig()) co_return Fail(parsed.error());
    RunningConfig() = executor::ParseDefault();
  } else {
    RunningConfig() = std::move(*parsed);
  }
  // A profile replacing a running one: streams arriving meanwhile wait for it, and for the
  // selections that follow it, rather than being closed or sent by the default choices.
  tunnel::ApplyHold hold;
  if (replacing) hold = tunnel::HoldNewConnections();
  executor::applyRoute(RunningConfig()->Raw);
  executor::ApplyConfig(*RunningConfig());
  patchSelectGroup(params.SelectedMap);
  hold = {};
  (void)updateListeners();  // the start answers for the listeners; a profile's apply does not
  if (!parsed) co_return Fail(parsed.error());
  co_return Status{};
}

Task<Status> reloadConfig(std::function<Result<executor::ConfigPtr>()> parse) {
  auto guard = co_await RunLock().Lock();
  Result<executor::ConfigPtr> parsed = co_await OffWorker(std::move(parse));
  if (!parsed) co_return Fail(parsed.error());
  RunningConfig() = std::move(*parsed);
  const tunnel::ApplyHold hold = tunnel::HoldNewConnections();
  executor::ApplyConfig(*RunningConfig());
  co_return Status{};
}

Task<Status> updateConfig(const UpdateParams& params) {
  // Before the first apply there is nothing to patch: only the live settings change; the
  // listener settings come with the first configuration, which the app writes with its values.
  std::shared_ptr<executor::Config> patched;
  if (RunningConfig()) patched = std::make_shared<executor::Config>(*RunningConfig());
  config::RawConfig scratch;
  config::RawConfig& general = patched ? patched->Raw : scratch;
  if (params.MixedPort) general.MixedPort = *params.MixedPort;
  if (params.Sniffing) {
    general.Sniffer.Enable = *params.Sniffing;
    tunnel::SetSniffing(*params.Sniffing);
  }
  if (params.FindProcessMode) {
    general.FindProcessMode = *params.FindProcessMode;
    tunnel::SetFindProcessMode(*params.FindProcessMode);
  }
  if (params.TCPConcurrent) {
    general.TCPConcurrent = *params.TCPConcurrent;
    dialer::SetConcurrentDial(*params.TCPConcurrent);
  }
  if (params.Interface) {
    general.Interface = *params.Interface;
    dialer::SetGlobalInterfaceName(*params.Interface);
  }
  if (params.UnifiedDelay) {
    general.UnifiedDelay = *params.UnifiedDelay;
    adapter::SetUnifiedDelay(*params.UnifiedDelay);
  }
  if (params.Mode) {
    general.Mode = *params.Mode;
    tunnel::SetMode(*params.Mode);
  }
  if (params.LogLevel) {
    general.LogLevel = *params.LogLevel;
    log::SetLevel(*params.LogLevel);
  }
  if (params.IPv6) {
    general.IPv6 = *params.IPv6;
    resolver::SetIPv6Disabled(!*params.IPv6);
  }
  if (params.AllowLan) general.AllowLan = *params.AllowLan;
  if (params.ExternalController) {
    general.ExternalController = *params.ExternalController;
    executor::applyRoute(general);
  }
  if (params.Tun) {
    general.Tun.Enable = params.Tun->Enable;
    if (params.Tun->Device) general.Tun.Device = *params.Tun->Device;
    if (params.Tun->Stack) general.Tun.Stack = *params.Tun->Stack;
    if (params.Tun->DNSHijack) general.Tun.DNSHijack = *params.Tun->DNSHijack;
    if (params.Tun->AutoRoute) general.Tun.AutoRoute = *params.Tun->AutoRoute;
    if (params.Tun->RouteAddress) general.Tun.RouteAddress = *params.Tun->RouteAddress;
  }
  if (patched) RunningConfig() = std::move(patched);
  // A TUN that was switched on and cannot start is this call's failure, not a silent log.
  co_return updateListeners();
}

Status updateListeners() {
  if (!Running() || !RunningConfig()) return {};
  return RecreateListeners(*RunningConfig());
}

void StopListeners() {
  CloseListeners();
}

void ShutdownExecutor() {
  executor::Shutdown();
}

// --- proxies and providers ---

std::vector<std::string> ProxyNameList() {
  const auto& running = RunningConfig();
  return running ? running->ProxyNames : std::vector<std::string>();
}

void AppendProxyTable(std::string& out, const tunnel::NamedProxies& proxies, BrokenEntry broken) {
  // Lists are asked for again and again at about the same length: the last one's size spares
  // the copies of a buffer growing from nothing to megabytes.
  static std::atomic<size_t> lastSize{0};
  const size_t start = out.size();
  const size_t last = lastSize.load(std::memory_order_relaxed);
  out.reserve(start + last + last / 16 + 4096);
  out += '{';
  bool first = true;
  for (const auto& [name, proxy] : proxies) {
    if (!proxy) continue;
    const size_t mark = out.size();
    if (!first) out += ',';
    utils::AppendQuotedJSON(out, name);
    out += ':';
    if (auto st = proxy->AppendJSON(out); !st) {
      if (broken == BrokenEntry::Null) {
        out += "null";
      } else {
        out.resize(mark);
        log::Warnln("[APP] proxy {} has no JSON form: {}", name, st.error().Text());
        continue;
      }
    }
    first = false;
  }
  out += '}';
  lastSize.store(out.size() - start, std::memory_order_relaxed);
}

namespace {

int32_t LocalOffsetSeconds(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

int64_t UnixNanos(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<outboundgroup::SelectAble> AsSelectable(const constant::ProxyPtr& proxy) {
  if (!proxy) return nullptr;
  return std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
}

void patchSelectGroup(const std::map<std::string, std::string>& selected) {
  for (const auto& [name, proxy] : tunnel::AllProxies()) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    if (auto group = AsSelectable(proxy)) group->ForceSet(it->second);
  }
}

ProviderTable getExternalProvidersRaw() {
  ProviderTable table;
  for (const auto& [name, provider] : tunnel::ProviderTable()) {
    if (provider && provider->VehicleType() != constant::provider::VehicleType::Compatible) {
      table[name] = provider;
    }
  }
  for (const auto& [name, provider] : tunnel::RuleProviders()) {
    if (provider && provider->VehicleType() != constant::provider::VehicleType::Compatible) {
      table[name] = provider;
    }
  }
  return table;
}

Result<ExternalProvider> toExternalProvider(const constant::provider::Provider& provider) {
  ExternalProvider record;
  record.Name = provider.Name();
  record.VehicleType = std::string(constant::provider::String(provider.VehicleType()));
  std::chrono::system_clock::time_point updated;
  if (const auto* proxies = dynamic_cast<const provider::ProxySetProvider*>(&provider)) {
    record.Type = "Proxy";
    record.Count = proxies->Count();
    record.Path = proxies->Path();
    updated = proxies->UpdatedAt();
    if (auto info = proxies->GetSubscriptionInfo()) {
      nlohmann::ordered_json json = *info;
      record.SubscriptionInfo = json.dump();
    }
  } else if (const auto* rules = dynamic_cast<const rules::provider::RuleSetProvider*>(&provider)) {
    record.Type = "Rule";
    record.Count = rules->Count();
    record.Path = rules->Fetcher().Vehicle().Path();
    updated = rules->Fetcher().UpdatedAt();
  } else {
    return Fail("not external provider");
  }
  record.UpdateAtNanos = UnixNanos(updated);
  record.UpdateAtOffsetSeconds = LocalOffsetSeconds(updated);
  return record;
}

Task<Status> sideUpdateExternalProvider(std::shared_ptr<constant::provider::Provider> provider,
                                        std::string content) {
  const std::span bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  if (auto proxies = std::dynamic_pointer_cast<provider::ProxySetProvider>(provider)) {
    co_return co_await proxies->SideUpdate(bytes);
  }
  if (auto rules = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(provider)) {
    co_return co_await rules->SideUpdate(bytes);
  }
  co_return Fail("not external provider");
}

// --- geo data ---

Task<Status> UpdateGeoDatabase(const std::string& geoType, const std::string& path) {
  if (geoType == "ASN") co_return co_await updater::UpdateASNWithPath(path);
  if (geoType == "MMDB") co_return co_await updater::UpdateMMDBWithPath(path);
  if (geoType == "GEOIP") co_return co_await updater::UpdateGeoIpWithPath(path);
  if (geoType == "GEOSITE") co_return co_await updater::UpdateGeoSiteWithPath(path);
  // Answering success here would tell the app a file was written that never was.
  co_return Fail(fmt::format("unknown geo type: {}", geoType));
}

std::string CountryCode(const std::string& ip) {
  auto address = net::IpAddr::Parse(ip);
  if (!address) return {};
  auto codes = mmdb::LookupCode(*address);
  return codes.empty() ? std::string() : codes.front();
}

// --- hooks ---

void SetDelayHook(DelayHook hook) {
  adapter::SetDelayHook(std::move(hook));
}

void SetProviderLoadedHook(std::function<void(const std::string& name)> hook) {
  executor::SetProviderLoadedHook(std::move(hook));
}

}  // namespace tessik::core
