#include "model/providers.h"

#include <algorithm>
#include <cmath>

#include "model/app_log.h"
#include "model/credential_store.h"

namespace tessik::app {

GlobalState& globalState() {
  static GlobalState state;
  return state;
}

ViewMode viewModeOfWidth(double width) {
  if (width <= 600) return ViewMode::mobile;
  if (width <= 840) return ViewMode::laptop;
  return ViewMode::desktop;  // also for a width that is not a number
}

namespace providers {
namespace {

using state::Lifetime;
using state::Ref;

template <class T>
Provider<T> notifier(const char* name, Lifetime lifetime, T initial) {
  return Provider<T>(name, lifetime, [initial](Ref&) { return initial; });
}
template <class T>
Provider<T> collection(const char* name, T initial) {
  return Provider<T>(
      name, Lifetime::run, [initial](Ref&) { return initial; }, state::differsAlways<T>);
}
template <class T>
Provider<T> service(const char* name, std::function<T()> make) {
  return Provider<T>(
      name, Lifetime::run, [make](Ref&) { return make(); }, state::differsAlways<T>);
}

// A list fed by a watched query of the database.
template <class T>
AsyncValue<T> watchQuery(Ref& ref, const std::function<AppDatabase::Watch(
                                       AppDatabase&, std::function<void(DbResult<T>)>)>& start) {
  auto db = ref.read(appDatabaseProvider);
  if (!db) return AsyncValue<T>::loading();
  auto update = ref.selfUpdater<AsyncValue<T>>();
  auto watch = std::make_shared<AppDatabase::Watch>(start(*db, [update](DbResult<T> result) {
    update([&](const AsyncValue<T>& old) {
      if (result) return AsyncValue<T>::data(std::move(*result));
      logApp("database query failed: " + result.error().message, AppLogLevel::error);
      return AsyncValue<T>::failure(result.error().message, old.value);
    });
  }));
  ref.onDispose([watch] { watch->cancel(); });
  return AsyncValue<T>::loading();
}

}  // namespace

const Provider<std::shared_ptr<AppDatabase>> appDatabaseProvider =
    service<std::shared_ptr<AppDatabase>>("appDatabaseProvider", [] { return nullptr; });
const Provider<std::shared_ptr<Timers>> timersProvider =
    service<std::shared_ptr<Timers>>("timersProvider", [] { return makeEventLoopTimers(); });

const Provider<bool> initProvider = notifier("initProvider", Lifetime::run, false);
const Provider<bool> backBlockProvider = notifier("backBlockProvider", Lifetime::run, false);
const Provider<PageLabel> currentPageLabelProvider =
    notifier("currentPageLabelProvider", Lifetime::run, PageLabel::dashboard);
const Provider<std::vector<Package>> packagesProvider =
    collection("packagesProvider", std::vector<Package>{});
const Provider<Int> sortNumProvider = notifier("sortNumProvider", Lifetime::run, Int(0));
const Provider<Size> viewSizeProvider = notifier("viewSizeProvider", Lifetime::run, Size{});
// Numerically different: a NaN state always counts as a change.
const Provider<double> sideWidthProvider(
    "sideWidthProvider", Lifetime::run, [](Ref&) { return 0.0; },
    [](const double& a, const double& b) { return !(a == b); });
const Provider<DelayMap> delayDataSourceProvider =
    collection("delayDataSourceProvider", DelayMap{});
const Provider<std::vector<Group>> groupsProvider =
    collection("groupsProvider", std::vector<Group>{});
const Provider<Brightness> systemBrightnessProvider =
    notifier("systemBrightnessProvider", Lifetime::run, Brightness::dark);
const Provider<std::optional<Int>> runTimeProvider =
    notifier("runTimeProvider", Lifetime::run, std::optional<Int>());
const Provider<std::vector<ExternalProvider>> providersProvider =
    collection("providersProvider", std::vector<ExternalProvider>{});
const Provider<std::optional<std::string>> localIpProvider =
    notifier("localIpProvider", Lifetime::run, std::optional<std::string>());
const Provider<BoundedList<TrackerInfo>> requestsProvider =
    collection("requestsProvider", BoundedList<TrackerInfo>(1000));
const Provider<Int> versionProvider = notifier("versionProvider", Lifetime::run, Int(0));
const Provider<BoundedList<Log>> logsProvider = collection("logsProvider", BoundedList<Log>(1000));
const Provider<BoundedList<Traffic>> trafficsProvider =
    collection("trafficsProvider", BoundedList<Traffic>(30));
const Provider<Traffic> totalTrafficProvider =
    notifier("totalTrafficProvider", Lifetime::run, Traffic{});
const Provider<bool> realTunEnableProvider =
    notifier("realTunEnableProvider", Lifetime::watched, false);
const Provider<SystemUiOverlayStyle> systemUiOverlayStyleStateProvider =
    notifier("systemUiOverlayStyleStateProvider", Lifetime::run, SystemUiOverlayStyle{});
const Provider<CoreStatus> coreStatusProvider =
    notifier("coreStatusProvider", Lifetime::run, CoreStatus::disconnected);

const Provider<AppSettingProps> appSettingProvider =
    notifier("appSettingProvider", Lifetime::watched, AppSettingProps{});
const Provider<WindowProps> windowSettingProvider =
    notifier("windowSettingProvider", Lifetime::run, WindowProps{});
const Provider<VpnProps> vpnSettingProvider =
    notifier("vpnSettingProvider", Lifetime::watched, VpnProps{});
const Provider<NetworkProps> networkSettingProvider =
    notifier("networkSettingProvider", Lifetime::watched, NetworkProps{});
const Provider<ThemeProps> themeSettingProvider =
    notifier("themeSettingProvider", Lifetime::watched, ThemeProps{});
const Provider<std::optional<Int>> currentProfileIdProvider =
    notifier("currentProfileIdProvider", Lifetime::watched, std::optional<Int>());
const Provider<std::optional<DAVProps>> davSettingProvider =
    notifier("davSettingProvider", Lifetime::watched, std::optional<DAVProps>());
const Provider<bool> overrideDnsProvider =
    notifier("overrideDnsProvider", Lifetime::watched, false);
const Provider<std::optional<Json>> remoteConfigProvider =
    notifier("remoteConfigProvider", Lifetime::run, std::optional<Json>());
const Provider<ProxiesStyleProps> proxiesStyleSettingProvider =
    notifier("proxiesStyleSettingProvider", Lifetime::watched, ProxiesStyleProps{});
const Provider<KorvexConfig> patchKorvexConfigProvider =
    notifier("patchKorvexConfigProvider", Lifetime::watched, KorvexConfig{});

// A stream: every result of the query is news, equal or not, so that a list set ahead of the
// table (and then refused by it) is replaced by what the table holds.
const Provider<AsyncValue<std::vector<Profile>>> profilesStreamProvider(
    "profilesStreamProvider", Lifetime::watched,
    [](Ref& ref) {
      return watchQuery<std::vector<Profile>>(
          ref, [](AppDatabase& db, auto cb) { return db.watchProfiles(std::move(cb)); });
    },
    state::differsAlways<AsyncValue<std::vector<Profile>>>);
// Every new list of the table replaces the state; a list equal to the state (profile by
// profile) is no news.
const Provider<std::vector<Profile>> profilesProvider(
    "profilesProvider", Lifetime::run, [](Ref& ref) {
      return ref.watch(profilesStreamProvider).value.value_or(std::vector<Profile>{});
    });
const Provider<AsyncValue<std::vector<Script>>> scriptsProvider(
    "scriptsProvider", Lifetime::watched,
    [](Ref& ref) {
      return watchQuery<std::vector<Script>>(
          ref, [](AppDatabase& db, auto cb) { return db.watchScripts(std::move(cb)); });
    },
    state::differsByCarriedValue<std::vector<Script>>);
const Provider<AsyncValue<std::vector<Rule>>> globalRulesProvider(
    "globalRulesProvider", Lifetime::watched,
    [](Ref& ref) {
      return watchQuery<std::vector<Rule>>(
          ref, [](AppDatabase& db, auto cb) { return db.watchGlobalRules(std::move(cb)); });
    },
    state::differsByCarriedValue<std::vector<Rule>>);

const Family<QueryTag, std::string> queryProvider("queryProvider", Lifetime::watched,
                                                  [](Ref&, const QueryTag&) {
                                                    return std::string();
                                                  });
const Family<LoadingTag, bool> loadingProvider("loadingProvider", Lifetime::run,
                                               [](Ref&, const LoadingTag&) { return false; });
const Family<std::string, OrderedSet<std::string>> selectedItemsProvider(
    "selectedItemsProvider", Lifetime::watched,
    [](Ref&, const std::string&) { return OrderedSet<std::string>(); },
    state::differsAlways<OrderedSet<std::string>>);
const Family<std::string, Json> selectedItemProvider("selectedItemProvider", Lifetime::watched,
                                                     [](Ref&, const std::string&) {
                                                       return Json();
                                                     });
const Family<std::string, bool> isUpdatingProvider("isUpdatingProvider", Lifetime::watched,
                                                   [](Ref&, const std::string&) { return false; });
const Family<Int, AsyncValue<std::vector<Rule>>> addedRuleStreamProvider(
    "addedRuleStreamProvider", Lifetime::watched,
    [](Ref& ref, const Int& profileId) {
      return watchQuery<std::vector<Rule>>(ref, [profileId](AppDatabase& db, auto cb) {
        return db.watchRulesOfProfile(profileId, std::move(cb));
      });
    },
    state::differsAlways<AsyncValue<std::vector<Rule>>>);
const Family<std::optional<Int>, std::optional<Profile>> profileProvider(
    "profileProvider", Lifetime::watched,
    [](Ref& ref, const std::optional<Int>& id) -> std::optional<Profile> {
      const auto profiles = ref.watch(profilesProvider);
      const Profile* p = findByIdOrNull(profiles, id);
      return p ? std::optional(*p) : std::nullopt;
    });
const Family<std::string, std::optional<std::string>> getSelectedProxyNameProvider(
    "getSelectedProxyNameProvider", Lifetime::watched,
    [](Ref& ref, const std::string& group) -> std::optional<std::string> {
      const auto map = ref.watch(selectedMapProvider);
      const std::string* name = map.find(group);
      return name ? std::optional(*name) : std::nullopt;
    });
const Family<ColorSchemeKey, Int> genColorSchemeProvider(
    "genColorSchemeProvider", Lifetime::watched,
    [](Ref& ref, const ColorSchemeKey& key) -> Int {
      const auto primary =
          ref.select(themeSettingProvider, [](const ThemeProps& t) { return t.primaryColor; });
      if (key.b) return *key.b;
      if (!key.c && primary) return *primary;
      return globalState().accentColor.value_or(kDefaultPrimaryColor);
    },
    state::differsByValue<Int>, true);
const Family<std::optional<Int>, AsyncValue<std::optional<Script>>> scriptProvider(
    "scriptProvider", Lifetime::watched,
    [](Ref& ref, const std::optional<Int>& id) -> AsyncValue<std::optional<Script>> {
      const auto scripts = ref.watch(scriptsProvider);
      if (!id) return AsyncValue<std::optional<Script>>::data(std::nullopt);
      if (!scripts.value) return AsyncValue<std::optional<Script>>::loading();
      const Script* s = findByIdOrNull(*scripts.value, id);
      return AsyncValue<std::optional<Script>>::data(s ? std::optional(*s) : std::nullopt);
    });
// What a setup of the profile depends on; loading until the profile's rules and script are
// read from the database.
const Family<std::optional<Int>, AsyncValue<SetupState>> setupStateProvider(
    "setupStateProvider", Lifetime::watched,
    [](Ref& ref, const std::optional<Int>& id) -> AsyncValue<SetupState> {
      SetupState s;
      s.profileId = id;
      s.overrideDns = ref.watch(overrideDnsProvider);
      s.dns = ref.select(patchKorvexConfigProvider, [](const KorvexConfig& k) { return k.dns; });
      if (!id) return AsyncValue<SetupState>::data(std::move(s));
      const auto profile = ref.watch(profileProvider(id));
      if (profile) {
        s.profileLastUpdateDate = profile->lastUpdateDate;
        s.overwriteType = profile->overwriteType;
      }
      const auto rules = ref.watch(addedRuleStreamProvider(*id));
      if (!rules.value) return AsyncValue<SetupState>::loading();
      s.addedRules = *rules.value;
      if (profile && profile->scriptId) {
        const auto script = ref.watch(scriptProvider(profile->scriptId));
        if (!script.hasData()) return AsyncValue<SetupState>::loading();
        s.script = *script.value;
      }
      return AsyncValue<SetupState>::data(std::move(s));
    });

const Provider<CampusOperator> campusOperatorProvider =
    notifier("", Lifetime::run, CampusOperator::auto_);
const Provider<bool> accountRefreshProvider = notifier("", Lifetime::run, false);
const Provider<bool> signInRefreshProvider = notifier("", Lifetime::run, false);

const Provider<double> viewWidthProvider("viewWidthProvider", Lifetime::run, [](Ref& ref) {
  return ref.watch(viewSizeProvider).width;
});
const Provider<double> contentWidthProvider("contentWidthProvider", Lifetime::watched,
                                            [](Ref& ref) {
                                              return ref.watch(viewWidthProvider) -
                                                     ref.watch(sideWidthProvider);
                                            });
const Provider<double> overlayTopOffsetProvider("overlayTopOffsetProvider", Lifetime::watched,
                                                [](Ref& ref) {
                                                  ref.watch(isMobileViewProvider);
                                                  ref.watch(versionProvider);
                                                  ref.watch(viewSizeProvider);
                                                  return 96.0;
                                                });
const Provider<ViewMode> viewModeProvider("viewModeProvider", Lifetime::run, [](Ref& ref) {
  return viewModeOfWidth(ref.watch(viewWidthProvider));
});
const Provider<bool> isMobileViewProvider("isMobileViewProvider", Lifetime::run, [](Ref& ref) {
  return ref.watch(viewModeProvider) == ViewMode::mobile;
});
const Provider<bool> isStartProvider("isStartProvider", Lifetime::watched, [](Ref& ref) {
  return ref.select(runTimeProvider, [](const std::optional<Int>& t) { return t.has_value(); });
});
const Provider<Config> configProvider("configProvider", Lifetime::watched, [](Ref& ref) {
  Config c;
  c.currentProfileId = ref.watch(currentProfileIdProvider);
  c.overrideDns = ref.watch(overrideDnsProvider);
  c.appSettingProps = ref.watch(appSettingProvider);
  c.davProps = ref.watch(davSettingProvider);
  c.networkProps = ref.watch(networkSettingProvider);
  c.vpnProps = ref.watch(vpnSettingProvider);
  c.themeProps = ref.watch(themeSettingProvider);
  c.proxiesStyleProps = ref.watch(proxiesStyleSettingProvider);
  c.windowProps = ref.watch(windowSettingProvider);
  c.patchKorvexConfig = ref.watch(patchKorvexConfigProvider);
  return c;
});
const Provider<std::optional<Profile>> currentProfileProvider(
    "currentProfileProvider", Lifetime::watched,
    [](Ref& ref) { return ref.watch(profileProvider(ref.watch(currentProfileIdProvider))); });
const Provider<OrderedMap<std::string, std::string>> selectedMapProvider(
    "selectedMapProvider", Lifetime::watched, [](Ref& ref) {
      const auto profile = ref.watch(currentProfileProvider);
      return profile ? profile->selectedMap : OrderedMap<std::string, std::string>();
    });
const Provider<UpdateParams> updateParamsProvider(
    "updateParamsProvider", Lifetime::watched, [](Ref& ref) {
      const auto routeMode =
          ref.select(networkSettingProvider, [](const NetworkProps& n) { return n.routeMode; });
      return UpdateParams::fromKorvexConfig(ref.watch(patchKorvexConfigProvider), routeMode);
    });
const Provider<ProxyState> proxyStateProvider(
    "proxyStateProvider", Lifetime::watched, [](Ref& ref) {
      const bool isStart =
          ref.select(runTimeProvider, [](const std::optional<Int>& t) { return t.has_value(); });
      const auto network = ref.select(networkSettingProvider, [](const NetworkProps& n) {
        return VM2<bool, std::vector<std::string>>{n.systemProxy, n.bypassDomain};
      });
      const Int port =
          ref.select(patchKorvexConfigProvider, [](const KorvexConfig& k) { return k.mixedPort; });
      return ProxyState{isStart, network.a, network.b, port};
    });
const Provider<std::optional<ProxyGuardParams>> proxyGuardParamsProvider(
    "proxyGuardParamsProvider", Lifetime::watched, [](Ref& ref) -> std::optional<ProxyGuardParams> {
      const bool isStart =
          ref.select(runTimeProvider, [](const std::optional<Int>& t) { return t.has_value(); });
      const auto network = ref.watch(networkSettingProvider);
      if (!isStart || !network.systemProxy || !network.enableProxyGuard) return std::nullopt;
      const Int port =
          ref.select(patchKorvexConfigProvider, [](const KorvexConfig& k) { return k.mixedPort; });
      return ProxyGuardParams{port, network.bypassDomain,
                              std::clamp<Int>(network.proxyGuardDuration, 5, 600)};
    });
const Provider<GroupsState> currentGroupsStateProvider("currentGroupsStateProvider",
                                                       Lifetime::watched, [](Ref& ref) {
                                                         return GroupsState{
                                                             ref.watch(groupsProvider)};
                                                       });
const Provider<TrayState> trayStateProvider("trayStateProvider", Lifetime::watched, [](Ref& ref) {
  TrayState t;
  t.isStart =
      ref.select(runTimeProvider, [](const std::optional<Int>& v) { return v.has_value(); });
  t.systemProxy =
      ref.select(networkSettingProvider, [](const NetworkProps& n) { return n.systemProxy; });
  const auto engine = ref.select(patchKorvexConfigProvider, [](const KorvexConfig& k) {
    return VM3<Mode, Int, bool>{k.mode, k.mixedPort, k.tun.enable};
  });
  t.mode = engine.a;
  t.port = engine.b;
  t.tunEnable = engine.c;
  const auto app = ref.select(appSettingProvider, [](const AppSettingProps& a) {
    return VM3<bool, std::optional<std::string>, bool>{a.autoLaunch, a.locale, a.showTrayTitle};
  });
  t.autoLaunch = app.a;
  t.locale = app.b;
  t.showTrayTitle = app.c;
  t.groups = ref.watch(currentGroupsStateProvider).value;
  t.brightness = ref.watch(systemBrightnessProvider);
  t.selectedMap = ref.watch(selectedMapProvider);
  return t;
});
const Provider<NavigationItemsState> currentNavigationItemsStateProvider(
    "currentNavigationItemsStateProvider", Lifetime::watched,
    [](Ref&) { return NavigationItemsState{}; });
const Provider<NavigationState> navigationStateProvider(
    "navigationStateProvider", Lifetime::watched, [](Ref& ref) {
      NavigationState n;
      n.pageLabel = ref.watch(currentPageLabelProvider);
      n.navigationItems = ref.watch(currentNavigationItemsStateProvider).value;
      n.viewMode = ref.watch(viewModeProvider);
      n.locale = ref.select(appSettingProvider, [](const AppSettingProps& a) { return a.locale; });
      for (std::size_t i = 0; i < n.navigationItems.size(); ++i) {
        if (n.navigationItems[i].label == n.pageLabel) {
          n.currentIndex = static_cast<Int>(i);
          break;
        }
      }
      return n;
    });
const Provider<std::optional<SetupState>> currentSetupStateProvider(
    "currentSetupStateProvider", Lifetime::watched, [](Ref& ref) -> std::optional<SetupState> {
      const auto setup = ref.watch(setupStateProvider(ref.watch(currentProfileIdProvider)));
      return setup.hasData() ? setup.value : std::nullopt;
    });
const Provider<VM2<bool, bool>> autoSetSystemDnsStateProvider(
    "autoSetSystemDnsStateProvider", Lifetime::watched, [](Ref& ref) {
      const bool isStart =
          ref.select(runTimeProvider, [](const std::optional<Int>& t) { return t.has_value(); });
      const bool realTun = ref.watch(realTunEnableProvider);
      const bool autoSet = ref.select(networkSettingProvider,
                                      [](const NetworkProps& n) { return n.autoSetSystemDns; });
      return VM2<bool, bool>{isStart && realTun, autoSet};
    });
const Provider<VM3<bool, Int, ProxiesSortType>> needUpdateGroupsProvider(
    "needUpdateGroupsProvider", Lifetime::watched, [](Ref& ref) {
      const bool onProxies = ref.select(currentPageLabelProvider,
                                        [](const PageLabel& p) { return p == PageLabel::proxies; });
      const ProxiesSortType sort = ref.select(
          proxiesStyleSettingProvider, [](const ProxiesStyleProps& p) { return p.sortType; });
      return VM3<bool, Int, ProxiesSortType>{onProxies, ref.watch(sortNumProvider), sort};
    });
const Provider<Traffic> latestTrafficProvider("latestTrafficProvider", Lifetime::watched,
                                              [](Ref& ref) {
                                                const auto traffics = ref.watch(trafficsProvider);
                                                return traffics.empty() ? Traffic{}
                                                                        : traffics.back();
                                              });

}  // namespace providers

using namespace providers;

std::vector<state::Override> buildSettingOverrides(const Config& c) {
  using state::overrideWithValue;
  return {overrideWithValue(appSettingProvider, c.appSettingProps),
          overrideWithValue(windowSettingProvider, c.windowProps),
          overrideWithValue(vpnSettingProvider, c.vpnProps),
          overrideWithValue(networkSettingProvider, c.networkProps),
          overrideWithValue(themeSettingProvider, c.themeProps),
          overrideWithValue(currentProfileIdProvider, c.currentProfileId),
          overrideWithValue(davSettingProvider, c.davProps),
          overrideWithValue(overrideDnsProvider, c.overrideDns),
          overrideWithValue(proxiesStyleSettingProvider, c.proxiesStyleProps),
          overrideWithValue(patchKorvexConfigProvider, c.patchKorvexConfig)};
}

std::vector<state::Override> buildAppStateOverrides(const AppState& s) {
  using state::overrideWithValue;
  return {overrideWithValue(initProvider, s.isInit),
          overrideWithValue(backBlockProvider, s.backBlock),
          overrideWithValue(currentPageLabelProvider, s.pageLabel),
          overrideWithValue(packagesProvider, s.packages),
          overrideWithValue(sortNumProvider, s.sortNum),
          overrideWithValue(viewSizeProvider, s.viewSize),
          overrideWithValue(sideWidthProvider, s.sideWidth),
          overrideWithValue(delayDataSourceProvider, s.delayMap),
          overrideWithValue(groupsProvider, s.groups),
          overrideWithValue(systemBrightnessProvider, s.brightness),
          overrideWithValue(runTimeProvider, s.runTime),
          overrideWithValue(providersProvider, s.providers),
          overrideWithValue(localIpProvider, s.localIp),
          overrideWithValue(requestsProvider, s.requests),
          overrideWithValue(versionProvider, s.version),
          overrideWithValue(logsProvider, s.logs),
          overrideWithValue(trafficsProvider, s.traffics),
          overrideWithValue(totalTrafficProvider, s.totalTraffic),
          overrideWithValue(realTunEnableProvider, s.realTunEnable),
          overrideWithValue(systemUiOverlayStyleStateProvider, s.systemUiOverlayStyle),
          overrideWithValue(coreStatusProvider, s.coreStatus)};
}

AppState initialAppState(Brightness brightness, Int windowsVersion) {
  AppState s;
  s.brightness = brightness;
  s.version = windowsVersion;
  return s;
}

namespace {

std::shared_ptr<AppDatabase> databaseOf(state::Container& c) {
  auto db = c.read(appDatabaseProvider);
  if (!db) logApp("no database: the change is kept in memory only", AppLogLevel::error);
  return db;
}

// A write the table refused is logged and the profiles read again, so the list that was set
// ahead of the table gives way to what the table holds.
std::function<void(DbResult<void>)> rereadProfilesOnFailure(const std::shared_ptr<AppDatabase>& db,
                                                            std::string what) {
  std::weak_ptr<AppDatabase> weak = db;
  return [weak, what = std::move(what)](DbResult<void> r) {
    if (r) return;
    logApp(what + " failed: " + r.error().message, AppLogLevel::error);
    if (auto d = weak.lock()) d->refresh(kProfilesTable);
  };
}

}  // namespace

void putProfile(state::Container& c, const Profile& profile) {
  c.update(profilesProvider, [&](const std::vector<Profile>& list) {
    std::vector<Profile> next = list;
    auto it = std::find_if(next.begin(), next.end(),
                           [&](const Profile& p) { return p.id == profile.id; });
    if (it != next.end()) {
      *it = profile;
    } else {
      next.push_back(profile);
    }
    return next;
  });
  auto db = databaseOf(c);
  if (!db) return;
  db->run<void>([row = profileToRow(profile)](DbSession& s) { upsertRow(s, row); },
                rereadProfilesOnFailure(db, "saving a profile"));
}

void putProfiles(state::Container& c, std::vector<Profile> profiles) {
  c.set(profilesProvider, profiles);
  auto db = databaseOf(c);
  if (!db) return;
  db->runBatch([profiles = std::move(profiles)](Batch& b) { putProfilesBatch(b, profiles); },
               rereadProfilesOnFailure(db, "saving the profiles"));
}

void removeProfile(state::Container& c, Int id) {
  c.update(profilesProvider, [&](const std::vector<Profile>& list) {
    std::vector<Profile> next;
    for (const auto& p : list) {
      if (p.id != id) next.push_back(p);
    }
    return next;
  });
  auto db = databaseOf(c);
  if (!db) return;
  db->run<void>([id](DbSession& s) { deleteProfile(s, id); },
                rereadProfilesOnFailure(db, "removing a profile"));
}

void putScript(state::Container& c, const Script& script) {
  c.update(scriptsProvider, [&](const AsyncValue<std::vector<Script>>& old) {
    std::vector<Script> next = old.value.value_or(std::vector<Script>{});
    auto it =
        std::find_if(next.begin(), next.end(), [&](const Script& s) { return s.id == script.id; });
    if (it != next.end()) {
      *it = script;
    } else {
      next.push_back(script);
    }
    return AsyncValue<std::vector<Script>>::data(std::move(next));
  });
  auto db = databaseOf(c);
  if (!db) return;
  db->run<void>([row = scriptToRow(script)](DbSession& s) { upsertRow(s, row); },
                [](DbResult<void> r) {
                  if (!r)
                    logApp("saving a script failed: " + r.error().message, AppLogLevel::error);
                });
}

namespace {

// The start time and pending stop timer of each loading flag.
struct LoadingBook {
  std::map<LoadingTag, std::int64_t> started;
  std::map<LoadingTag, Timers::Id> stopTimers;
};
const state::Provider<std::shared_ptr<LoadingBook>> loadingBookProvider(
    "loadingBookProvider", state::Lifetime::run,
    [](state::Ref&) { return std::make_shared<LoadingBook>(); },
    state::differsAlways<std::shared_ptr<LoadingBook>>);

}  // namespace

void startLoading(state::Container& c, std::optional<LoadingTag> tag) {
  if (!tag) return;
  auto book = c.read(loadingBookProvider);
  auto timers = c.read(timersProvider);
  if (auto it = book->stopTimers.find(*tag); it != book->stopTimers.end()) {
    timers->cancel(it->second);
    book->stopTimers.erase(it);
  }
  book->started[*tag] = timers->nowMs();
  c.set(loadingProvider(*tag), true);
}

void stopLoading(state::Container& c, std::optional<LoadingTag> tag) {
  if (!tag) return;
  auto book = c.read(loadingBookProvider);
  auto timers = c.read(timersProvider);
  auto started = book->started.find(*tag);
  if (started != book->started.end()) {
    const std::int64_t elapsed = timers->nowMs() - started->second;
    if (elapsed < 1000) {
      const std::int64_t startedAt = started->second;
      const LoadingTag t = *tag;
      if (auto it = book->stopTimers.find(t); it != book->stopTimers.end()) {
        timers->cancel(it->second);
      }
      book->stopTimers[t] = timers->start(1000 - elapsed, [&c, book, t, startedAt] {
        book->stopTimers.erase(t);
        auto now = book->started.find(t);
        if (now != book->started.end() && now->second == startedAt) {
          c.set(loadingProvider(t), false);
        }
      });
      return;
    }
  }
  c.set(loadingProvider(*tag), false);
}

void toggleAccountRefresh(state::Container& c) {
  c.update(accountRefreshProvider, [](bool v) { return !v; });
}
void toggleSignInRefresh(state::Container& c) {
  c.update(signInRefreshProvider, [](bool v) { return !v; });
}

state::Subscription syncDavPassword(state::Container& c, CredentialStore& credentials) {
  return c.listen<std::optional<DAVProps>>(
      davSettingProvider, [&credentials](const std::optional<std::optional<DAVProps>>& previous,
                                         const std::optional<DAVProps>& next) {
        auto report = [](CredentialStore::WriteResult r) {
          if (!r) logApp("WebDAV password not stored: " + r.error(), AppLogLevel::warning);
        };
        if (!next) {
          credentials.remove(webdavPasswordEntry, report);
          return;
        }
        const bool same = previous && *previous && (*previous)->password == next->password;
        if (!same) credentials.write(webdavPasswordEntry, next->password, report);
      });
}

}  // namespace tessik::app
