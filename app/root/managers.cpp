#include "root/managers.h"

namespace tessik::app::root {

using namespace providers;

AppStateManager::AppStateManager(state::Container& c, Debouncer& debouncer, Deps deps)
    : debouncer_(debouncer), deps_(std::move(deps)) {
  // A burst of setting changes (a window being dragged) is one write, 600 ms after the last.
  saveSub_ = c.listen<Config>(configProvider, [this](const std::optional<Config>&, const Config&) {
    debouncer_.call(FunctionTag::savePreferences, deps_.saveConfig);
  });
  groupsSub_ = c.listen<VM3<bool, Int, ProxiesSortType>>(
      needUpdateGroupsProvider,
      [this](const std::optional<VM3<bool, Int, ProxiesSortType>>&,
             const VM3<bool, Int, ProxiesSortType>&) { deps_.updateGroups(); });
}

void AppStateManager::saveNow() {
  debouncer_.cancel(FunctionTag::savePreferences);
  deps_.saveConfig();
}

SystemProxyManager::SystemProxyManager(state::Container& c, Channel channel,
                                       std::function<void()> applied)
    : c_(c), channel_(std::move(channel)), applied_(std::move(applied)) {
  stateSub_ = c.listen<ProxyState>(proxyStateProvider,
                                   [this](const std::optional<ProxyState>&, const ProxyState&) {
                                     apply();
                                     if (applied_) applied_();
                                   });
  coreSub_ = c.listen<CoreStatus>(
      coreStatusProvider, [this](const std::optional<CoreStatus>&, const CoreStatus&) { apply(); });
  profileSub_ = c.listen<std::optional<Profile>>(
      currentProfileProvider, [this](const std::optional<std::optional<Profile>>&,
                                     const std::optional<Profile>&) { apply(); });
  // The guard: "StartProxy" again every interval, undoing another program's change.
  guardSub_ = c.listen<std::optional<ProxyGuardParams>>(
      proxyGuardParamsProvider, [this](const std::optional<std::optional<ProxyGuardParams>>&,
                                       const std::optional<ProxyGuardParams>& params) {
        guardTimer_.stop();
        if (!params || !channel_.hasBackend()) return;
        guardTimer_.start(static_cast<int>(params->interval) * 1000);
      });
  QObject::connect(&guardTimer_, &QTimer::timeout, [this] {
    const auto params = c_.read(proxyGuardParamsProvider);
    if (!closed_ && params && effectiveState().isStart) {
      channel_.start(static_cast<int>(params->port), params->bypassDomain);
    }
  });
}

ProxyState SystemProxyManager::effectiveState() {
  ProxyState s = c_.read(proxyStateProvider);
  if (c_.read(coreStatusProvider) != CoreStatus::connected || !c_.read(currentProfileProvider))
    s.isStart = false;
  return s;
}

void SystemProxyManager::apply() {
  if (closed_) return;
  const ProxyState s = effectiveState();
  if (sent_ && *sent_ == s) return;
  sent_ = s;
  auto done = s.isStart && s.systemProxy ? channel_.start(static_cast<int>(s.port), s.bassDomain)
                                         : channel_.stop(static_cast<int>(s.port));
  done.then([this, alive = std::weak_ptr<bool>(alive_)](const async::Future<bool>& f) {
    if (f.failed()) f.ignoreFailure();
    if (alive.lock() && applied_) applied_();
  });
}

void SystemProxyManager::close() {
  closed_ = true;
  guardTimer_.stop();
}

TrayMenuManager::TrayMenuManager(state::Container& c, std::function<void(const TrayState&)> update)
    : c_(c), update_(std::move(update)) {
  traySub_ = c.listen<TrayState>(
      trayStateProvider, [this](const std::optional<TrayState>&, const TrayState&) { refresh(); });
}

void TrayMenuManager::refresh() {
  if (!closed_) update_(c_.read(trayStateProvider));
}

WindowStateManager::WindowStateManager(state::Container& c, Debouncer& debouncer,
                                       std::function<void(bool)> syncAutoLaunch) {
  syncAutoLaunch(c.read(appSettingProvider).autoLaunch);
  autoLaunchSub_ = c.listen<AppSettingProps>(
      appSettingProvider, [&debouncer, syncAutoLaunch](const std::optional<AppSettingProps>& before,
                                                       const AppSettingProps& now) {
        if (before && before->autoLaunch == now.autoLaunch) return;
        const bool wanted = now.autoLaunch;
        debouncer.call(FunctionTag::autoLaunch,
                       [syncAutoLaunch, wanted] { syncAutoLaunch(wanted); });
      });
}

}  // namespace tessik::app::root
