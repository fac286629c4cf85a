// The state container and the app's providers: change tests, lifetimes, families, the computed
// providers, the loading flags and the controller's operations.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cmath>

#include "model/app_controller.h"
#include "model/providers.h"
#include "model/qt_post.h"
#include "testing/test_util.h"

namespace tessik::app {
namespace {

using namespace providers;
using state::AsyncValue;
using state::Container;

// Counts a provider's notifications for the life of the object.
template <class T>
struct Counter {
  Counter(Container& c, const state::Provider<T>& p)
      : sub(c.listen<T>(p, [this](const std::optional<T>&, const T&) { ++count; })) {}
  int count = 0;
  state::Subscription sub;
};

Group group(std::string name, std::vector<std::string> members) {
  Group g;
  g.name = std::move(name);
  for (auto& m : members) g.all.push_back(Proxy{std::move(m), "Shadowsocks", {}});
  return g;
}

Profile profile(Int id) {
  Profile p;
  p.id = id;
  p.label = "P" + std::to_string(id);
  p.autoUpdateDuration = std::chrono::hours(1);
  return p;
}

TEST(StateContainer, ChangeTestsAndLifetimes) {
  Config stored;
  stored.appSettingProps.locale = "ja";
  auto overrides = buildSettingOverrides(stored);
  auto appOverrides = buildAppStateOverrides(initialAppState(Brightness::light, 10));
  overrides.insert(overrides.end(), appOverrides.begin(), appOverrides.end());
  Container c(overrides);

  struct Row {
    const char* name;
    std::function<int()> notifications;
    int expected;
  };
  const std::vector<Row> rows = {
      {"equal record: silent",
       [&] {
         Counter<NetworkProps> n(c, networkSettingProvider);
         c.set(networkSettingProvider, NetworkProps{});
         return n.count;
       },
       0},
      {"changed record: told",
       [&] {
         Counter<NetworkProps> n(c, networkSettingProvider);
         c.update(networkSettingProvider, [](const NetworkProps& p) {
           return copyWith(p, set(&NetworkProps::systemProxy, false));
         });
         return n.count;
       },
       1},
      {"equal new list in groupsProvider: told",
       [&] {
         Counter<std::vector<Group>> n(c, groupsProvider);
         c.set(groupsProvider, c.read(groupsProvider));
         return n.count;
       },
       1},
      {"a copy in profilesProvider: silent",
       [&] {
         c.set(profilesProvider, std::vector<Profile>{profile(1)});
         Counter<std::vector<Profile>> n(c, profilesProvider);
         c.set(profilesProvider, std::vector<Profile>{profile(1)});
         return n.count;
       },
       0},
      {"the same list carried from data to loading: silent",
       [&] {
         Counter<AsyncValue<std::vector<Script>>> n(c, scriptsProvider);
         Script s{1, "s", DateTime::fromSeconds(0)};
         c.set(scriptsProvider, AsyncValue<std::vector<Script>>::data({s}));
         c.set(scriptsProvider, AsyncValue<std::vector<Script>>::loading(std::vector{s}));
         return n.count;
       },
       1},
      {"NaN side width: always told",
       [&] {
         Counter<double> n(c, sideWidthProvider);
         c.set(sideWidthProvider, std::nan(""));
         c.set(sideWidthProvider, std::nan(""));
         c.set(sideWidthProvider, 3.0);
         c.set(sideWidthProvider, 3.0);
         return n.count;
       },
       3},
  };
  for (const auto& row : rows) EXPECT_EQ(row.notifications(), row.expected) << row.name;

  // Seeds and own defaults.
  EXPECT_EQ(c.read(coreStatusProvider), CoreStatus::connecting);
  EXPECT_EQ(Container().read(coreStatusProvider), CoreStatus::disconnected);
  EXPECT_EQ(c.read(systemBrightnessProvider), Brightness::light);
  EXPECT_EQ(c.read(logsProvider).capacity(), 1000u);
  EXPECT_EQ(c.read(trafficsProvider).capacity(), 30u);
  EXPECT_TRUE(Container().read(profilesProvider).empty());  // before the table's first list

  // A watched provider nobody observes is dropped, and comes back from its seed.
  {
    Counter<AppSettingProps> keep(c, appSettingProvider);
    c.update(appSettingProvider, [](const AppSettingProps& a) {
      return copyWith(a, set(&AppSettingProps::locale, std::optional<std::string>("ko")));
    });
    c.collect();
    EXPECT_EQ(c.read(appSettingProvider).locale, "ko");
  }
  c.collect();
  EXPECT_FALSE(c.exists(appSettingProvider));
  EXPECT_EQ(c.read(appSettingProvider).locale, "ja");
  // A run provider keeps its state.
  c.set(sortNumProvider, Int(4));
  c.collect();
  EXPECT_EQ(c.read(sortNumProvider), 4);
  // configProvider keeps the ten settings alive while it is listened to.
  {
    Counter<Config> config(c, configProvider);
    c.set(overrideDnsProvider, true);
    c.collect();
    EXPECT_TRUE(c.exists(overrideDnsProvider));
    EXPECT_EQ(config.count, 1);
    EXPECT_TRUE(c.read(configProvider).overrideDns);
  }

  // Family members are equal by argument.
  c.set(isUpdatingProvider("profile_7"), true);
  Counter<bool> updating(c, isUpdatingProvider("profile_7"));
  EXPECT_TRUE(c.read(isUpdatingProvider(std::string("profile_") + "7")));
  EXPECT_FALSE(c.read(isUpdatingProvider("profile_8")));
  EXPECT_EQ(isUpdatingProvider("profile_7").label(), "isUpdatingProvider(profile_7)");
  EXPECT_EQ(profileProvider(Int(3)).key(), profileProvider(Int(3)).key());
  EXPECT_FALSE(profileProvider(Int(3)).key() == scriptProvider(Int(3)).key());
  EXPECT_EQ(genColorSchemeProvider(ColorSchemeKey{Brightness::dark, std::nullopt, true}).label(),
            "genColorSchemeProvider"
            "VM3<Brightness, int?, bool>(a: Brightness.dark, b: null, "
            "c: true)");
}

TEST(StateContainer, ComputedProvidersFollowTheirInputs) {
  Container c;
  auto width = [&](double w) {
    c.set(viewSizeProvider, Size{w, 500});
    return c.read(viewModeProvider);
  };
  EXPECT_EQ(width(600), ViewMode::mobile);
  EXPECT_EQ(width(840), ViewMode::laptop);
  EXPECT_EQ(width(840.5), ViewMode::desktop);
  EXPECT_EQ(width(std::nan("")), ViewMode::desktop);
  EXPECT_TRUE((width(300), c.read(isMobileViewProvider)));

  auto guard = [&](Int duration) {
    c.update(networkSettingProvider, [&](const NetworkProps& n) {
      return copyWith(n, set(&NetworkProps::enableProxyGuard, true),
                      set(&NetworkProps::proxyGuardDuration, duration));
    });
    return c.read(proxyGuardParamsProvider);
  };
  Counter<std::optional<ProxyGuardParams>> guardNews(c, proxyGuardParamsProvider);
  EXPECT_FALSE(guard(30));  // the core is stopped
  c.set(runTimeProvider, std::optional<Int>(0));
  EXPECT_EQ(guard(2)->interval, 5);
  EXPECT_EQ(guard(1000)->interval, 600);
  EXPECT_EQ(guard(1000)->port, 7892);
  EXPECT_EQ(guardNews.count, 3);  // none -> 30 -> 5 -> 600

  // A select recomputes only when its part changes.
  Counter<ProxyState> proxy(c, proxyStateProvider);
  c.set(runTimeProvider, std::optional<Int>(5));  // still running
  EXPECT_EQ(proxy.count, 0);
  c.set(runTimeProvider, std::optional<Int>());
  EXPECT_EQ(proxy.count, 1);
  EXPECT_FALSE(c.read(proxyStateProvider).isStart);

  // The locale reaches the tray and the navigation.
  Counter<TrayState> tray(c, trayStateProvider);
  Counter<NavigationState> nav(c, navigationStateProvider);
  c.update(appSettingProvider, [](const AppSettingProps& a) {
    return copyWith(a, set(&AppSettingProps::locale, std::optional<std::string>("vi")));
  });
  EXPECT_EQ(tray.count, 1);
  EXPECT_EQ(nav.count, 1);
  EXPECT_EQ(c.read(navigationStateProvider).currentIndex, 0);

  // The page's position among the items the shell supplies; 0 when it is not among them.
  NavigationItem dashboard, logs;
  logs.label = PageLabel::logs;
  Container shell({state::overrideWithValue(currentNavigationItemsStateProvider,
                                            NavigationItemsState{{dashboard, logs}})});
  shell.set(currentPageLabelProvider, PageLabel::logs);
  EXPECT_EQ(shell.read(navigationStateProvider).currentIndex, 1);
  shell.set(currentPageLabelProvider, PageLabel::plans);
  EXPECT_EQ(shell.read(navigationStateProvider).currentIndex, 0);

  // The seed of the colour scheme.
  globalState().accentColor = 0xFF00FF00;
  c.update(themeSettingProvider, [](const ThemeProps& t) {
    return copyWith(t, set(&ThemeProps::primaryColor, std::optional<Int>(0xFF112233)));
  });
  EXPECT_EQ(c.read(genColorSchemeProvider({Brightness::dark, std::nullopt, false})), 0xFF112233);
  EXPECT_EQ(c.read(genColorSchemeProvider({Brightness::dark, std::nullopt, true})), 0xFF00FF00);
  EXPECT_EQ(c.read(genColorSchemeProvider({Brightness::dark, Int(0xFF445566), true})), 0xFF445566);
  globalState().accentColor.reset();

  // Without a current profile the setup state has no profile and no rules.
  const auto setup = c.read(currentSetupStateProvider);
  ASSERT_TRUE(setup);
  EXPECT_FALSE(setup->profileId);
  EXPECT_TRUE(setup->addedRules.empty());
  EXPECT_EQ(c.read(updateParamsProvider).tun.autoRoute, true);
}

TEST(StateContainer, LoadingShowsForAtLeastOneSecond) {
  auto timers = std::make_shared<FakeTimers>();
  Container c({state::overrideWithValue<std::shared_ptr<Timers>>(timersProvider, timers)});
  const auto flag = loadingProvider(LoadingTag::proxies);
  startLoading(c, LoadingTag::proxies);
  EXPECT_TRUE(c.read(flag));
  timers->advance(300);
  stopLoading(c, LoadingTag::proxies);
  EXPECT_TRUE(c.read(flag));
  timers->advance(699);
  EXPECT_TRUE(c.read(flag));
  timers->advance(1);
  EXPECT_FALSE(c.read(flag));

  // A second start within the remaining time keeps the flag until its own stop.
  startLoading(c, LoadingTag::proxies);
  timers->advance(300);
  stopLoading(c, LoadingTag::proxies);
  timers->advance(200);
  startLoading(c, LoadingTag::proxies);
  timers->advance(2000);
  EXPECT_TRUE(c.read(flag));
  stopLoading(c, LoadingTag::proxies);
  EXPECT_FALSE(c.read(flag));
  EXPECT_EQ(timers->pending(), 0u);
  startLoading(c, std::nullopt);  // no tag: nothing
}

TEST(SetupState, NeedsSetup) {
  SetupState base;
  base.profileId = 1;
  base.addedRules = {Rule{1, "MATCH,DIRECT", {}}};
  base.script = Script{2, "s", DateTime::fromSeconds(0)};
  auto with = [&](auto change) {
    SetupState s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    SetupState next;
    std::optional<SetupState> last;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nothing applied yet", base, std::nullopt, false},
      {"same state", base, base, false},
      {"other profile", with([](SetupState& s) { s.profileId = 2; }), base, true},
      {"profile updated",
       with([](SetupState& s) { s.profileLastUpdateDate = DateTime::fromSeconds(5); }), base, true},
      {"standard, rules changed", with([](SetupState& s) { s.addedRules.clear(); }), base, true},
      {"standard, script changed", with([](SetupState& s) { s.script.reset(); }), base, false},
      {"script, script changed", with([](SetupState& s) {
         s.overwriteType = OverwriteType::script;
         s.script.reset();
       }),
       with([](SetupState& s) { s.overwriteType = OverwriteType::script; }), true},
      {"overwrite type changed alone",
       with([](SetupState& s) { s.overwriteType = OverwriteType::script; }), base, true},
      {"script taken off, rules and script as before", base,
       with([](SetupState& s) { s.overwriteType = OverwriteType::script; }), true},
      {"dns changed, override off", with([](SetupState& s) { s.dns.enable = false; }), base, false},
      {"dns changed, override on", with([](SetupState& s) {
         s.overrideDns = true;
         s.dns.enable = false;
       }),
       with([](SetupState& s) { s.overrideDns = true; }), true},
      {"override switched", with([](SetupState& s) { s.overrideDns = true; }), base, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.next.needsSetup(c.last), c.expected) << c.name;
}

std::string selectedIn(AppController& controller, const std::string& group) {
  const auto current = controller.getCurrentProfile();
  if (!current) return "no profile";
  const std::string* name = current->selectedMap.find(group);
  return name ? *name : "none";
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest()
      : db(std::make_shared<AppDatabase>(dir.file("database.sqlite"), eventLoopPost())),
        c({state::overrideWithValue(appDatabaseProvider, db)}, eventLoopPost()) {
    controller.attach(c);
  }
  // Waits until the table's list reached the providers.
  void settle() {
    int done = 0;
    db->run<void>([](DbSession&) {}, [&](auto) { ++done; });
    ASSERT_TRUE(testing::waitFor([&] { return done == 1; }));
    QCoreApplication::processEvents();
  }

  testing::TempDir dir;
  std::shared_ptr<AppDatabase> db;
  Container c;
  AppController controller;
  // The app listens to the settings document for the whole run, which keeps the settings.
  Counter<Config> keepSettings{c, configProvider};
};

TEST_F(ControllerTest, ModeSelectionAndProfiles) {
  Counter<std::vector<Profile>> profiles(c, profilesProvider);
  EXPECT_THROW(controller.attach(c), std::logic_error);
  controller.addProfile(profile(1));
  controller.addProfile(profile(2));
  EXPECT_EQ(c.read(currentProfileIdProvider), 1);  // the first one added stays current
  int applies = 0;
  controller.scheduleApplyProfile = [&] { ++applies; };
  controller.setProfile(profile(2));
  EXPECT_EQ(applies, 0);
  controller.setProfile(copyWith(profile(1), set(&Profile::label, std::string("renamed"))));
  EXPECT_EQ(applies, 1);
  settle();

  // GLOBAL with only DIRECT and REJECT: mode and group change, no selection is stored.
  c.set(groupsProvider, std::vector<Group>{group("GLOBAL", {"DIRECT", "REJECT"})});
  controller.changeMode(Mode::global);
  EXPECT_EQ(c.read(patchKorvexConfigProvider).mode, Mode::global);
  EXPECT_EQ(controller.getCurrentGroupName(), "GLOBAL");
  EXPECT_TRUE(controller.getCurrentProfile()->selectedMap.empty());

  // DIRECT in GLOBAL becomes its first real member; elsewhere DIRECT is kept.
  c.set(groupsProvider,
        std::vector<Group>{group("GLOBAL", {"DIRECT", "REJECT", "HK 01", "JP 01"})});
  EXPECT_EQ(controller.updateCurrentSelectedMap("GLOBAL", "DIRECT"), "HK 01");
  EXPECT_EQ(controller.updateCurrentSelectedMap("Pick", "DIRECT"), "DIRECT");
  EXPECT_EQ(selectedIn(controller, "GLOBAL"), "HK 01");
  settle();
  EXPECT_EQ(testing::sqliteShell(dir.file("database.sqlite"),
                                 "SELECT selected_map FROM profiles WHERE id = 1"),
            "{\"GLOBAL\":\"HK 01\",\"Pick\":\"DIRECT\"}\n");

  // An unchanged selection writes nothing.
  int emissions = 0;
  auto watch = db->watchProfiles([&](auto) { ++emissions; });
  ASSERT_TRUE(testing::waitFor([&] { return emissions == 1; }));
  controller.updateCurrentSelectedMap("GLOBAL", "REJECT");
  settle();
  EXPECT_EQ(emissions, 1);

  // With a stored selection, global mode keeps it.
  controller.changeMode(Mode::rule);
  controller.updateCurrentSelectedMap("GLOBAL", "JP 01");
  controller.changeMode(Mode::global);
  EXPECT_EQ(selectedIn(controller, "GLOBAL"), "JP 01");

  c.set(sortNumProvider, Int(4));
  EXPECT_EQ(controller.nextSortNum(), 4);
  EXPECT_EQ(c.read(sortNumProvider), 5);
  controller.toggleTun();
  EXPECT_TRUE(c.read(patchKorvexConfigProvider).tun.enable);
  EXPECT_EQ(c.read(patchKorvexConfigProvider).tun.device, "tessik");
  EXPECT_EQ(controller.buildSetupParams().selectedMap.size(), 2u);
}

TEST_F(ControllerTest, AReadingTakenBeforeAWriteDoesNotDropAProfileSetAhead) {
  settle();
  std::vector<std::size_t> sizes;
  auto sub = c.listen<std::vector<Profile>>(
      profilesProvider, [&](const std::optional<std::vector<Profile>>&,
                            const std::vector<Profile>& now) { sizes.push_back(now.size()); });
  // The first write's reading ([1]) reaches the event loop after the second profile was set
  // ahead of the table: it must not replace [1, 2] while the second write is on its way.
  putProfile(c, profile(1));
  putProfile(c, profile(2));
  settle();
  ASSERT_EQ(c.read(profilesProvider).size(), 2u);
  for (std::size_t i = 1; i < sizes.size(); ++i)
    EXPECT_GE(sizes[i], sizes[i - 1]) << "the list shrank at news " << i;
  // The table's word is final once the writes have reported: a refused write still gives way.
  testing::sqliteShell(dir.file("database.sqlite"),
                       "CREATE TRIGGER refuse BEFORE INSERT ON profiles WHEN NEW.label = 'boom' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Profile boom = profile(3);
  boom.label = "boom";
  putProfile(c, boom);
  putProfile(c, profile(4));
  ASSERT_TRUE(testing::waitFor([&] {
    auto list = c.read(profilesProvider);
    return list.size() == 3 && list[2].id == 4;
  }));
}

TEST_F(ControllerTest, ProfilesFollowTheTable) {
  Counter<std::vector<Profile>> news(c, profilesProvider);
  settle();  // the table's first (empty) list
  putProfiles(c, {profile(3), profile(1), profile(2)});
  EXPECT_EQ(news.count, 1);  // at once
  settle();
  // The table's list carries the new positions: it differs from the list set, and replaces it.
  EXPECT_EQ(news.count, 2);
  auto list = c.read(profilesProvider);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 3);
  EXPECT_EQ(list[2].order, 2);

  // A batch the database refuses: logged, and the list shows the table again.
  testing::sqliteShell(dir.file("database.sqlite"),
                       "CREATE TRIGGER refuse BEFORE INSERT ON profiles WHEN NEW.label = 'boom' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Profile boom = profile(4);
  boom.label = "boom";
  putProfiles(c, {profile(3), boom});
  EXPECT_EQ(c.read(profilesProvider).size(), 2u);
  ASSERT_TRUE(testing::waitFor([&] { return c.read(profilesProvider).size() == 3; }));
  EXPECT_EQ(c.read(profilesProvider)[1].id, 1);
  removeProfile(c, 1);
  settle();
  EXPECT_EQ(c.read(profilesProvider).size(), 2u);
}

}  // namespace
}  // namespace tessik::app
