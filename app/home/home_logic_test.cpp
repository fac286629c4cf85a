#include "home/home_logic.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTest>

#include "core/core_events.h"
#include "model/app_log.h"
#include "model/providers.h"

namespace tessik::app::home {
namespace {

using namespace providers;

Group group(std::string name, std::vector<std::pair<std::string, std::string>> members,
            std::optional<std::string> now = {}, std::optional<std::string> testUrl = {}) {
  Group g;
  g.name = std::move(name);
  for (auto& [n, t] : members) g.all.push_back(Proxy{n, t, std::nullopt});
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  return g;
}

// The app's log lines while a test runs.
struct LogCapture {
  std::vector<std::string> lines;
  AppLogSink previous;
  LogCapture() {
    previous = setAppLogSink([this](AppLogLevel, std::string_view t) { lines.emplace_back(t); });
  }
  ~LogCapture() { setAppLogSink(previous); }
};

struct FakeCore {
  std::vector<ChangeProxyParams> changes;
  std::vector<std::string> tested;
  int closes = 0, resets = 0, refreshes = 0;
  std::string changeAnswer;
  std::map<std::string, Int> delays;
  CoreCalls calls() {
    CoreCalls c;
    c.changeProxy = [this](ChangeProxyParams p) {
      changes.push_back(p);
      return async::Future<std::string>::ready(changeAnswer);
    };
    c.closeConnections = [this] {
      ++closes;
      return async::Future<bool>::ready(true);
    };
    c.resetConnections = [this] {
      ++resets;
      return async::Future<bool>::ready(true);
    };
    c.testDelay = [this](std::string name, std::string url) {
      tested.push_back(name);
      auto it = delays.find(name);
      return async::Future<Delay>::ready(
          Delay{name, url, it == delays.end() ? std::optional<Int>(-1) : it->second});
    };
    c.scheduleUpdateGroups = [this] { ++refreshes; };
    return c;
  }
};

TEST(HomeLogic, ResolveSelectedProxyFollowsNestedGroups) {
  const std::vector<Group> groups{
      group("GLOBAL", {{"PROXY", "Selector"}}, "PROXY"),
      group("PROXY", {{"AUTO", "URLTest"}, {"SS", "Shadowsocks"}}, "AUTO", "http://t.test/p"),
      group("AUTO", {{"S", "Socks5"}}, "S", "http://t.test/a"),
      group("LOOP1", {{"LOOP2", "Selector"}}, "LOOP2"),
      group("LOOP2", {{"LOOP1", "Selector"}}, "LOOP1"),
  };
  OrderedMap<std::string, std::string> selected;
  auto r = resolveSelectedProxy("GLOBAL", groups, selected);
  EXPECT_EQ(r.proxyName, "S");
  EXPECT_EQ(r.testUrl, std::optional<std::string>("http://t.test/a"));
  selected.insertOrAssign("PROXY", "SS");
  r = resolveSelectedProxy("GLOBAL", groups, selected);
  EXPECT_EQ(r.proxyName, "SS");
  EXPECT_EQ(r.testUrl, std::optional<std::string>("http://t.test/p"));
  EXPECT_EQ(resolveSelectedProxy("SS", groups, selected).proxyName, "SS");
  r = resolveSelectedProxy("LOOP1", groups, selected);
  EXPECT_TRUE(r.proxyName == "LOOP1" || r.proxyName == "LOOP2") << "a loop ends";
}

TEST(HomeLogic, LatencyNodesSkipGroupsAndBuiltIns) {
  const auto nodes = collectLatencyNodes(
      {group("EMPTY", {}, {}, "http://first.test"),
       group("PROXY",
             {{"AUTO", "URLTest"}, {"SS", "Shadowsocks"}, {"direct", "Direct"}, {"S", "Socks5"}},
             {}, "http://proxy.test"),
       group("AUTO", {{"S", "Socks5"}, {"REJECT-DROP", "RejectDrop"}, {"DEAD", "Socks5"}})});
  EXPECT_EQ(nodes.names, (std::vector<std::string>{"SS", "S", "DEAD"}));
  EXPECT_EQ(nodes.testUrl, std::optional<std::string>("http://proxy.test"));
}

struct ProfileFixture {
  state::Container c;
  AppController controller;
  FakeCore core;
  CoreCalls calls = core.calls();
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  Debouncer debouncer{timers};
  std::vector<std::string> toasts;
  ProfileFixture() {
    controller.attach(c);
    Profile p;
    p.id = 1;
    putProfile(c, p);
    c.set(currentProfileIdProvider, std::optional<Int>(1));
    c.set(groupsProvider,
          std::vector<Group>{
              group("PROXY", {{"SS", "Shadowsocks"}, {"S", "Socks5"}, {"DEAD", "Socks5"}}, "SS")});
  }
  ChangeProxyContext context() {
    return {&c, &controller, &debouncer, &calls,
            [this](const std::string& t) { toasts.push_back(t); }};
  }
  std::optional<std::string> selected() { return c.read(getSelectedProxyNameProvider("PROXY")); }
};

TEST(HomeLogic, ChangeProxyIsDebouncedThenClosesConnections) {
  for (const bool closeConnections : {true, false}) {
    ProfileFixture fx;
    fx.c.update(appSettingProvider, [&](AppSettingProps a) {
      a.closeConnections = closeConnections;
      return a;
    });
    changeProxyDebounced(fx.context(), "PROXY", "DEAD");
    changeProxyDebounced(fx.context(), "PROXY", "S");
    EXPECT_EQ(fx.selected(), std::optional<std::string>("S")) << "shown at once";
    EXPECT_TRUE(fx.core.changes.empty());
    fx.timers->advance(kDefaultDebounceMs);
    ASSERT_EQ(fx.core.changes.size(), 1u) << "one call for the burst";
    EXPECT_EQ(fx.core.changes[0].proxyName, "S");
    EXPECT_EQ(fx.core.closes, closeConnections ? 1 : 0);
    EXPECT_EQ(fx.core.resets, closeConnections ? 0 : 1);
    EXPECT_EQ(fx.core.refreshes, 1);
    EXPECT_TRUE(fx.toasts.empty());
  }
}

TEST(HomeLogic, ARefusedChangeIsAToastAndTheChoiceReturnsToNow) {
  ProfileFixture fx;
  fx.core.changeAnswer = "proxy not found";
  changeProxyDebounced(fx.context(), "PROXY", "S");
  fx.timers->advance(kDefaultDebounceMs);
  EXPECT_EQ(fx.toasts, std::vector<std::string>{"proxy not found"});
  EXPECT_EQ(fx.selected(), std::optional<std::string>("SS")) << "back to the group's now";
  EXPECT_EQ(fx.core.closes + fx.core.resets, 0) << "nothing closed or reset";
  EXPECT_EQ(fx.core.refreshes, 0);
}

TEST(HomeLogic, AutoLatencyTestCases) {
  struct Case {
    const char* what;
    Mode mode;
    std::vector<Group> groups;
    bool liveAfterWait;
    std::vector<std::string> tested;
    std::vector<std::string> logs;
  };
  const std::vector<Group> nodes{
      group("PROXY", {{"SS", "Shadowsocks"}, {"S", "Socks5"}, {"DEAD", "Socks5"}}, "SS")};
  const Case cases[] = {
      {"direct mode", Mode::direct, nodes, true, {}, {}},
      {"no groups", Mode::rule, {}, true, {}, {"没有可用的节点组，跳过延迟测试"}},
      {"only built-ins",
       Mode::rule,
       {group("PROXY", {{"DIRECT", "Direct"}, {"AUTO", "URLTest"}})},
       true,
       {},
       {"开始自动测试节点延迟...", "没有可用的节点，跳过延迟测试"}},
      {"page gone during the wait", Mode::rule, nodes, false, {}, {}},
      {"tested",
       Mode::rule,
       nodes,
       true,
       {"SS", "S", "DEAD"},
       {"开始自动测试节点延迟...", "节点延迟测试完成"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    state::Container c;
    c.update(patchKorvexConfigProvider, [&](KorvexConfig k) {
      k.mode = cs.mode;
      return k;
    });
    c.set(groupsProvider, cs.groups);
    FakeCore core;
    core.delays = {{"SS", 120}, {"S", 40}};
    auto timers = std::make_shared<FakeTimers>();
    bool live = true;
    LogCapture logs;
    auto task = autoLatencyTest({&c, timers, core.calls(), [&] { return live; }});
    EXPECT_FALSE(task.ready()) << "waits 100 ms first";
    live = cs.liveAfterWait;
    timers->advance(100);
    ASSERT_TRUE(task.ready());
    EXPECT_FALSE(task.failed());
    EXPECT_EQ(core.tested, cs.tested);
    EXPECT_EQ(logs.lines, cs.logs);
    if (!cs.tested.empty()) {
      EXPECT_EQ(core.refreshes, 1) << "one group refresh after the last result";
      const auto delays = c.read(delayDataSourceProvider);
      const auto* inner = delays.find(c.read(appSettingProvider).testUrl);
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(*inner->find("SS"), storedDelay(120));
      EXPECT_EQ(*inner->find("DEAD"), std::optional<Int>(-1));
    }
  }
}

// Every test starts at once; the answers are stored a group of 100 at a time, so the second
// group's answers wait for the first group's; one group refresh follows the last. Each group
// is one change of the results, so the screens redraw once per group, not once per node.
TEST(HomeLogic, LatencyTestsStartAtOnceAndStoreInGroupsOf100) {
  state::Container c;
  int changes = 0;
  const auto countChanges =
      c.listen<DelayMap>(delayDataSourceProvider, [&](const auto&, const auto&) { ++changes; });
  std::vector<async::Promise<Delay>> pending;
  int refreshes = 0;
  CoreCalls calls;
  calls.testDelay = [&](std::string, std::string) {
    pending.emplace_back();
    return pending.back().future();
  };
  calls.scheduleUpdateGroups = [&] { ++refreshes; };
  std::vector<std::string> nodes;
  for (int i = 0; i < 250; ++i) nodes.push_back("n" + std::to_string(i));
  pending.reserve(300);
  const std::string url = "http://t.test";
  auto delayOf = [&](int i) -> std::optional<Int> {
    const DelayMap all = c.read(delayDataSourceProvider);
    const auto* inner = all.find(url);
    const auto* d = inner ? inner->find(nodes[i]) : nullptr;
    return d ? std::optional<Int>(*d) : std::nullopt;
  };
  auto done = runHomeLatencyTests(c, calls, nodes, url);
  EXPECT_EQ(pending.size(), 250u);
  EXPECT_EQ(delayOf(249), std::optional<Int>(0)) << "shown as testing";
  EXPECT_EQ(changes, 1) << "all shown as testing in one change";
  for (int i = 100; i < 250; ++i) pending[i].set(Delay{nodes[i], url, Int(20)});
  EXPECT_EQ(delayOf(100), std::optional<Int>(0)) << "the second group waits for the first";
  for (int i = 0; i < 99; ++i) pending[i].set(Delay{nodes[i], url, Int(10)});
  EXPECT_EQ(delayOf(0), std::optional<Int>(0)) << "a group is stored whole";
  EXPECT_FALSE(done.ready());
  pending[99].fail(std::make_exception_ptr(std::runtime_error("refused")));
  EXPECT_EQ(delayOf(0), storedDelay(Int(10)));
  EXPECT_EQ(delayOf(99), std::optional<Int>(-1));
  EXPECT_EQ(delayOf(249), storedDelay(Int(20)));
  EXPECT_TRUE(done.ready() && !done.failed());
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(changes, 4) << "the testing marks, then one change per group of answers";
  // The same answers again change nothing.
  std::vector<Delay> again;
  for (int i = 0; i < 99; ++i) again.push_back(Delay{nodes[i], url, Int(10)});
  applyDelays(c, again);
  EXPECT_EQ(changes, 4);
}

TEST(HomeLogic, StateProvidersOfTheHomeScreens) {
  state::Container c;
  c.set(groupsProvider,
        std::vector<Group>{
            group("PROXY", {{"AUTO", "URLTest"}, {"SS", "Shadowsocks"}}, "AUTO"),
            group("AUTO", {{"S1", "Socks5"}, {"S2", "Socks5"}}, "S2", "http://auto.test")});
  const SelectedProxyState s = c.read(realSelectedProxyStateProvider("PROXY"));
  EXPECT_EQ(s.proxyName, "S2");
  EXPECT_FALSE(s.group);
  EXPECT_EQ(s.testUrl, std::optional<std::string>("http://auto.test"));
  EXPECT_TRUE(c.read(realSelectedProxyStateProvider("AUTO")).proxyName == "S2");

  EXPECT_FALSE(c.read(getDelayProvider(DelayArgs{"PROXY", std::nullopt})));
  applyDelay(c, Delay{"S2", "http://auto.test", Int(100)});
  EXPECT_EQ(c.read(getDelayProvider(DelayArgs{"PROXY", std::nullopt})), storedDelay(Int(100)));
  EXPECT_FALSE(c.read(getDelayProvider(DelayArgs{"PROXY", std::string("http://other.test")})));

  const auto filtered = c.read(filterGroupsStateProvider("s1")).value;
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].name, "AUTO");
  ASSERT_EQ(filtered[0].all.size(), 1u);
  EXPECT_EQ(filtered[0].all[0].name, "S1");
  EXPECT_EQ(c.read(filterGroupsStateProvider("")).value.size(), 2u);

  EXPECT_EQ(c.read(dashboardStateProvider).dashboardWidgets, defaultDashboardWidgets());
}

// The tab bar follows the groups' names and the group shown; the cards follow everything else.
TEST(HomeLogic, ProxiesTabStateAndItsTabBar) {
  ProfileFixture fx;
  state::Container& c = fx.c;
  const auto twoGroups = [](std::string now) {
    return std::vector<Group>{group("PROXY", {{"AUTO", "URLTest"}, {"SS", "Shadowsocks"}}, "AUTO"),
                              group("AUTO", {{"S1", "Socks5"}, {"S2", "Socks5"}}, now)};
  };
  c.set(groupsProvider, twoGroups("S1"));
  int tabChanges = 0, stateChanges = 0;
  using Tabs = VM2<std::vector<std::string>, Int>;
  auto tabs = c.listen<Tabs>(proxiesTabControllerStateProvider,
                             [&](const std::optional<Tabs>&, const Tabs&) { ++tabChanges; });
  auto state = c.listen<ProxiesTabState>(
      proxiesTabStateProvider,
      [&](const std::optional<ProxiesTabState>&, const ProxiesTabState&) { ++stateChanges; });
  const auto names = std::vector<std::string>{"PROXY", "AUTO"};
  EXPECT_EQ(c.read(proxiesTabControllerStateProvider).a, names);
  EXPECT_EQ(c.read(proxiesTabControllerStateProvider).b, 0) << "no choice yet: the first";
  EXPECT_EQ(c.read(proxiesTabStateProvider).currentGroupName, std::optional<std::string>("PROXY"));

  // The profile's choice, and one naming a group that is gone.
  fx.controller.updateCurrentGroupName("AUTO");
  EXPECT_EQ(c.read(proxiesTabControllerStateProvider).b, 1);
  EXPECT_EQ(tabChanges, 1);
  fx.controller.updateCurrentGroupName("GONE");
  EXPECT_EQ(c.read(proxiesTabControllerStateProvider).b, 0);
  EXPECT_EQ(c.read(proxiesTabStateProvider).currentGroupName, std::optional<std::string>("PROXY"));
  EXPECT_EQ(tabChanges, 2);

  // A refresh that changes a group's choice: new cards, the same tab bar.
  const int statesBefore = stateChanges;
  c.set(groupsProvider, twoGroups("S2"));
  EXPECT_EQ(stateChanges, statesBefore + 1);
  EXPECT_EQ(tabChanges, 2);

  // The card type and the columns come with the state.
  c.update(proxiesStyleSettingProvider, [](ProxiesStyleProps s) {
    s.cardType = ProxyCardType::min;
    return s;
  });
  c.set(viewSizeProvider, Size{400, 800});
  EXPECT_EQ(c.read(proxiesTabStateProvider).proxyCardType, ProxyCardType::min);
  EXPECT_EQ(c.read(proxiesTabStateProvider).columns, c.read(getProxiesColumnsProvider));
  EXPECT_EQ(tabChanges, 2);
  c.set(groupsProvider, std::vector<Group>{});
  EXPECT_EQ(c.read(proxiesTabControllerStateProvider).a, std::vector<std::string>{});
  EXPECT_FALSE(c.read(proxiesTabStateProvider).currentGroupName);
}

TEST(HomeLogic, TheLogSinkMasksAndAddsWhileLogsAreOpen) {
  state::Container c;
  AppController controller;
  controller.attach(c);
  c.update(appSettingProvider, [](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  {
    AppLogSinkGuard sink(c, controller);
    logApp("fetched https://sub.example/token?x=1 from 8.8.8.8 via 192.168.1.2");
    QCoreApplication::processEvents();
    const auto logs = c.read(logsProvider);
    ASSERT_EQ(logs.size(), 1u);
    const Log& line = logs.back();
    EXPECT_EQ(line.payload, "[APP] fetched *** from *.*.*.* via 192.168.1.2");
    const Json j = toJson(line);
    EXPECT_EQ(j["LogLevel"], "info");
    EXPECT_EQ(j["Payload"], line.payload);
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(j["dateTime"].get<std::string>()),
                                      "yyyy-MM-dd HH:mm:ss")
                    .isValid());
    // Closed logs keep nothing.
    c.update(appSettingProvider, [](AppSettingProps a) {
      a.openLogs = false;
      return a;
    });
    logApp("quiet");
    QCoreApplication::processEvents();
    EXPECT_EQ(c.read(logsProvider).size(), 1u);
  }
}

TEST(HomeLogic, ComputedValues) {
  state::Container c;
  c.set(groupsProvider,
        std::vector<Group>{group("A", {}, {}, "http://a.test"), group("B", {}, {}, " ")});
  EXPECT_EQ(c.read(realTestUrlProvider("A")), "http://a.test");
  EXPECT_EQ(c.read(realTestUrlProvider("B")), c.read(appSettingProvider).testUrl);
  EXPECT_TRUE(c.read(planStatusProvider).valid);
  c.set(viewSizeProvider, Size{1200, 800});
  EXPECT_GE(c.read(getProxiesColumnsProvider), 2);
  c.set(viewSizeProvider, Size{400, 800});
  EXPECT_EQ(c.read(getProxiesColumnsProvider), 1);
}

}  // namespace
}  // namespace tessik::app::home
