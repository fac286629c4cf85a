#pragma once

// The catalogue of the app's providers: app state, stored settings, what the database feeds,
// the families, and the providers computed from them.

#include <memory>

#include "model/app_database.h"
#include "model/settings.h"
#include "model/state.h"
#include "model/timers.h"
#include "model/view_states.h"

namespace tessik::app {

class CredentialStore;

// Process-wide values filled at start-up and by the setup of the core.
struct GlobalState {
  std::optional<Int> accentColor;  // the system accent colour (ARGB), when the platform has one
  std::optional<SetupState> lastSetupState;
  bool isPreRelease = true;
  bool firstStartPending = true;
};
GlobalState& globalState();

template <>
struct ValueTraits<ProxyGuardParams> {
  static bool eq(const ProxyGuardParams& a, const ProxyGuardParams& b) { return a == b; }
  static std::size_t hash(const ProxyGuardParams& v) {
    return combineHash(combineHash(valueHash(v.port), valueHash(v.interval)),
                       valueHash(v.bypassDomain));
  }
};

namespace providers {

using state::AsyncValue;
using state::Family;
using state::Provider;

// ---- services the other providers use (overridden at start-up and in tests) ----------------
extern const Provider<std::shared_ptr<AppDatabase>> appDatabaseProvider;
extern const Provider<std::shared_ptr<Timers>> timersProvider;

// ---- app state, seeded from the start-up AppState -----------------------------------------
extern const Provider<bool> initProvider;
extern const Provider<bool> backBlockProvider;
extern const Provider<PageLabel> currentPageLabelProvider;
extern const Provider<std::vector<Package>> packagesProvider;
extern const Provider<Int> sortNumProvider;
extern const Provider<Size> viewSizeProvider;
extern const Provider<double> sideWidthProvider;
extern const Provider<DelayMap> delayDataSourceProvider;
extern const Provider<std::vector<Group>> groupsProvider;
extern const Provider<Brightness> systemBrightnessProvider;
extern const Provider<std::optional<Int>> runTimeProvider;
extern const Provider<std::vector<ExternalProvider>> providersProvider;
extern const Provider<std::optional<std::string>> localIpProvider;
extern const Provider<BoundedList<TrackerInfo>> requestsProvider;
extern const Provider<Int> versionProvider;
extern const Provider<BoundedList<Log>> logsProvider;
extern const Provider<BoundedList<Traffic>> trafficsProvider;
extern const Provider<Traffic> totalTrafficProvider;
extern const Provider<bool> realTunEnableProvider;
extern const Provider<SystemUiOverlayStyle> systemUiOverlayStyleStateProvider;
extern const Provider<CoreStatus> coreStatusProvider;

// ---- stored settings, seeded from the stored Config ---------------------------------------
extern const Provider<AppSettingProps> appSettingProvider;
extern const Provider<WindowProps> windowSettingProvider;
extern const Provider<VpnProps> vpnSettingProvider;
extern const Provider<NetworkProps> networkSettingProvider;
extern const Provider<ThemeProps> themeSettingProvider;
extern const Provider<std::optional<Int>> currentProfileIdProvider;
extern const Provider<std::optional<DAVProps>> davSettingProvider;
extern const Provider<bool> overrideDnsProvider;
extern const Provider<ProxiesStyleProps> proxiesStyleSettingProvider;
extern const Provider<KorvexConfig> patchKorvexConfigProvider;
// The service's remote configuration as last loaded, none before (or after a reset).
extern const Provider<std::optional<Json>> remoteConfigProvider;

// ---- fed by the database ------------------------------------------------------------------
extern const Provider<AsyncValue<std::vector<Profile>>> profilesStreamProvider;
extern const Provider<std::vector<Profile>> profilesProvider;
extern const Provider<AsyncValue<std::vector<Script>>> scriptsProvider;
extern const Provider<AsyncValue<std::vector<Rule>>> globalRulesProvider;

// ---- families -----------------------------------------------------------------------------
extern const Family<QueryTag, std::string> queryProvider;
extern const Family<LoadingTag, bool> loadingProvider;
extern const Family<std::string, OrderedSet<std::string>> selectedItemsProvider;
extern const Family<std::string, Json> selectedItemProvider;
extern const Family<std::string, bool> isUpdatingProvider;
extern const Family<Int, AsyncValue<std::vector<Rule>>> addedRuleStreamProvider;
extern const Family<std::optional<Int>, std::optional<Profile>> profileProvider;
extern const Family<std::string, std::optional<std::string>> getSelectedProxyNameProvider;
// (brightness, seed colour or none, ignore the stored colour): the seed of the colour scheme.
using ColorSchemeKey = VM3<Brightness, std::optional<Int>, bool>;
extern const Family<ColorSchemeKey, Int> genColorSchemeProvider;
extern const Family<std::optional<Int>, AsyncValue<std::optional<Script>>> scriptProvider;
// The setup state is built with the core connection; until then a member has no value.
extern const Family<std::optional<Int>, AsyncValue<SetupState>> setupStateProvider;

// ---- without a name -----------------------------------------------------------------------
extern const Provider<CampusOperator> campusOperatorProvider;
// Triggers: flipped to tell the account screens to reload.
extern const Provider<bool> accountRefreshProvider;
extern const Provider<bool> signInRefreshProvider;

// ---- computed -----------------------------------------------------------------------------
extern const Provider<double> viewWidthProvider;
extern const Provider<double> contentWidthProvider;
extern const Provider<double> overlayTopOffsetProvider;
extern const Provider<ViewMode> viewModeProvider;
extern const Provider<bool> isMobileViewProvider;
extern const Provider<bool> isStartProvider;
extern const Provider<Config> configProvider;
extern const Provider<std::optional<Profile>> currentProfileProvider;
extern const Provider<OrderedMap<std::string, std::string>> selectedMapProvider;
extern const Provider<UpdateParams> updateParamsProvider;
extern const Provider<ProxyState> proxyStateProvider;
extern const Provider<std::optional<ProxyGuardParams>> proxyGuardParamsProvider;
// The groups the proxies page and the tray show; the proxies screen supplies the mode's
// choice of groups (an override), until then every group of the core.
extern const Provider<GroupsState> currentGroupsStateProvider;
extern const Provider<TrayState> trayStateProvider;
// The navigation items of the current layout; supplied by the shell (an override).
extern const Provider<NavigationItemsState> currentNavigationItemsStateProvider;
extern const Provider<NavigationState> navigationStateProvider;
extern const Provider<std::optional<SetupState>> currentSetupStateProvider;
extern const Provider<VM2<bool, bool>> autoSetSystemDnsStateProvider;
extern const Provider<VM3<bool, Int, ProxiesSortType>> needUpdateGroupsProvider;
// The latest traffic sample, or zeros.
extern const Provider<Traffic> latestTrafficProvider;

}  // namespace providers

// The seeds of start-up: one override per stored setting, one per app-state field.
std::vector<state::Override> buildSettingOverrides(const Config& config);
std::vector<state::Override> buildAppStateOverrides(const AppState& appState);
// The app state at start: page dashboard, core connecting, bounded lists of 1000, 1000, 30.
AppState initialAppState(Brightness brightness, Int windowsVersion);

// The view mode of a width: up to 600 mobile, up to 840 laptop, else desktop.
ViewMode viewModeOfWidth(double width);

// ---- operations on the providers ------------------------------------------------------------

// The profiles list: the state changes at once; the database follows (not awaited). A batch
// that fails is logged and the table read again, so the list shows what is stored.
void putProfile(state::Container& c, const Profile& profile);
void putProfiles(state::Container& c, std::vector<Profile> profiles);
void removeProfile(state::Container& c, Int id);
void putScript(state::Container& c, const Script& script);

// Loading flags show for at least one second.
void startLoading(state::Container& c, std::optional<LoadingTag> tag);
void stopLoading(state::Container& c, std::optional<LoadingTag> tag);

void toggleAccountRefresh(state::Container& c);
void toggleSignInRefresh(state::Container& c);

// Keeps the credential store's WebDAV entry in step with the WebDAV settings: written when the
// password changes, removed when the settings are cleared.
state::Subscription syncDavPassword(state::Container& c, CredentialStore& credentials);

}  // namespace tessik::app
