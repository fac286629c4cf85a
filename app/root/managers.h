#pragma once

// The long-lived reactions to state that no screen calls: saving the settings, the proxy
// groups, the desktop's proxy setting with its guard, the tray menu and start at login. Each
// manager installs its listeners when built and drops them when destroyed; its collaborators
// come in by constructor, so each is tested with fakes.

#include <QTimer>
#include <functional>
#include <optional>

#include "core/async.h"
#include "core/debouncer.h"
#include "model/providers.h"
#include "model/state.h"

namespace tessik::app::root {

// The settings document is written once a burst of changes has settled; the groups follow
// their sort and the page being shown.
class AppStateManager {
 public:
  struct Deps {
    std::function<void()> saveConfig;
    std::function<void()> updateGroups;
  };
  AppStateManager(state::Container& c, Debouncer& debouncer, Deps deps);
  // Writes a pending save now (the exit and the hide to the tray).
  void saveNow();

 private:
  Debouncer& debouncer_;
  Deps deps_;
  state::Subscription saveSub_;
  state::Subscription groupsSub_;
};

// Keeps the desktop's proxy setting in step with the proxy state. A lost core counts as
// stopped, and so does a run without a profile (the core then opens no port), so the desktop
// never points at a port nobody serves. The guard sets it again every interval.
class SystemProxyManager {
 public:
  struct Channel {
    std::function<async::Future<bool>(int port, std::vector<std::string> bypass)> start;
    std::function<async::Future<bool>(int port)> stop;
    std::function<bool()> hasBackend;
  };
  // `applied` runs after each start or stop the manager asked for has answered.
  SystemProxyManager(state::Container& c, Channel channel, std::function<void()> applied);

  // The proxy state the desktop follows now.
  ProxyState effectiveState();
  // Sends the effective state unless it is the one sent last.
  void apply();
  // From the exit on nothing more is sent and the guard stops.
  void close();
  bool closed() const { return closed_; }

 private:
  state::Container& c_;
  Channel channel_;
  std::function<void()> applied_;
  std::optional<ProxyState> sent_;
  bool closed_ = false;
  QTimer guardTimer_;
  state::Subscription stateSub_;
  state::Subscription coreSub_;
  state::Subscription profileSub_;
  state::Subscription guardSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The tray follows the tray state; every toggle changes a provider, which updates the menu.
class TrayMenuManager {
 public:
  TrayMenuManager(state::Container& c, std::function<void(const TrayState&)> update);
  // Updates the tray from the current state (at start and back in the foreground).
  void refresh();
  void close() { closed_ = true; }

 private:
  state::Container& c_;
  std::function<void(const TrayState&)> update_;
  bool closed_ = false;
  state::Subscription traySub_;
};

// Start at login follows the setting, a quiet moment after its last change.
class WindowStateManager {
 public:
  WindowStateManager(state::Container& c, Debouncer& debouncer,
                     std::function<void(bool)> syncAutoLaunch);

 private:
  state::Subscription autoLaunchSub_;
};

}  // namespace tessik::app::root
