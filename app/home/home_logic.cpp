#include "home/home_logic.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/core_controller.h"
#include "core/core_events.h"
#include "model/app_log.h"
#include "model/providers.h"
#include "shell/navigation.h"

namespace tessik::app::home {

using namespace providers;

ResolvedProxy resolveSelectedProxy(const std::string& name, const std::vector<Group>& groups,
                                   const OrderedMap<std::string, std::string>& selected) {
  ResolvedProxy out{name, std::nullopt};
  std::vector<std::string> seen;
  while (true) {
    const auto g = std::find_if(groups.begin(), groups.end(),
                                [&](const Group& x) { return x.name == out.proxyName; });
    if (g == groups.end()) return out;
    if (std::find(seen.begin(), seen.end(), g->name) != seen.end()) return out;
    seen.push_back(g->name);
    if (g->testUrl && !g->testUrl->empty()) out.testUrl = g->testUrl;
    std::optional<std::string> next;
    if (const std::string* chosen = selected.find(g->name); chosen && !chosen->empty()) {
      next = *chosen;
    } else if (g->now && !g->now->empty()) {
      next = g->now;
    }
    if (!next) return out;
    out.proxyName = *next;
  }
}

const state::Family<std::string, std::string> realTestUrlProvider(
    "realTestUrlProvider", state::Lifetime::watched, [](state::Ref& ref, const std::string& name) {
      const auto groups = ref.watch(groupsProvider);
      for (const auto& g : groups) {
        if (g.name != name) continue;
        if (g.testUrl && !QString::fromStdString(*g.testUrl).trimmed().isEmpty()) return *g.testUrl;
      }
      return ref.select(appSettingProvider, [](const AppSettingProps& a) { return a.testUrl; });
    });

const state::Provider<Int> getProxiesColumnsProvider("getProxiesColumnsProvider",
                                                     state::Lifetime::watched, [](state::Ref& ref) {
                                                       const double width =
                                                           ref.watch(contentWidthProvider);
                                                       return std::clamp<Int>(
                                                           static_cast<Int>(width / 260), 1, 4);
                                                     });

const state::Provider<ProxiesTabState> proxiesTabStateProvider(
    "proxiesTabStateProvider", state::Lifetime::watched, [](state::Ref& ref) {
      ProxiesTabState t;
      t.groups = ref.watch(currentGroupsStateProvider).value;
      const auto wanted = ref.select(currentProfileProvider, [](const std::optional<Profile>& p) {
        return p ? p->currentGroupName : std::nullopt;
      });
      for (const auto& g : t.groups)
        if (wanted && g.name == *wanted) t.currentGroupName = wanted;
      if (!t.currentGroupName && !t.groups.empty()) t.currentGroupName = t.groups.front().name;
      t.proxyCardType = ref.select(proxiesStyleSettingProvider,
                                   [](const ProxiesStyleProps& s) { return s.cardType; });
      t.columns = ref.watch(getProxiesColumnsProvider);
      return t;
    });

const state::Provider<VM2<std::vector<std::string>, Int>> proxiesTabControllerStateProvider(
    "proxiesTabControllerStateProvider", state::Lifetime::watched, [](state::Ref& ref) {
      const auto tab = ref.watch(proxiesTabStateProvider);
      VM2<std::vector<std::string>, Int> out;
      for (const auto& g : tab.groups) {
        if (tab.currentGroupName && g.name == *tab.currentGroupName)
          out.b = static_cast<Int>(out.a.size());
        out.a.push_back(g.name);
      }
      return out;
    });

const state::Provider<PlanStatus> planStatusProvider("planStatusProvider", state::Lifetime::run,
                                                     [](state::Ref&) { return PlanStatus{}; });

const state::Provider<MoreToolsSelectorState> moreToolsSelectorStateProvider(
    "moreToolsSelectorStateProvider", state::Lifetime::watched, [](state::Ref& ref) {
      const auto items = ref.watch(shell::navigationItemsStateProvider).value;
      return MoreToolsSelectorState{shell::moreToolItems(items, ref.watch(viewModeProvider))};
    });

const state::Family<std::string, std::optional<std::string>> getProxyNameProvider(
    "getProxyNameProvider", state::Lifetime::watched,
    [](state::Ref& ref, const std::string& group) -> std::optional<std::string> {
      if (auto chosen = ref.watch(getSelectedProxyNameProvider(group)); chosen && !chosen->empty())
        return chosen;
      for (const auto& g : ref.watch(groupsProvider))
        if (g.name == group) return g.now;
      return std::nullopt;
    });

const state::Family<std::string, SelectedProxyState> realSelectedProxyStateProvider(
    "realSelectedProxyStateProvider", state::Lifetime::watched,
    [](state::Ref& ref, const std::string& name) {
      const auto groups = ref.watch(groupsProvider);
      const ResolvedProxy r = resolveSelectedProxy(name, groups, ref.watch(selectedMapProvider));
      SelectedProxyState s;
      s.proxyName = r.proxyName;
      s.group = std::any_of(groups.begin(), groups.end(),
                            [&](const Group& g) { return g.name == r.proxyName; });
      s.testUrl = r.testUrl;
      return s;
    });

const state::Family<DelayArgs, std::optional<Int>> getDelayProvider(
    "getDelayProvider", state::Lifetime::watched,
    [](state::Ref& ref, const DelayArgs& args) -> std::optional<Int> {
      const SelectedProxyState s = ref.watch(realSelectedProxyStateProvider(args.proxyName));
      std::string url;
      if (args.testUrl) {
        url = *args.testUrl;
      } else if (s.testUrl && !QString::fromStdString(*s.testUrl).trimmed().isEmpty()) {
        url = *s.testUrl;
      } else {
        url = ref.select(appSettingProvider, [](const AppSettingProps& a) { return a.testUrl; });
      }
      const DelayMap delays = ref.watch(delayDataSourceProvider);
      if (const auto* inner = delays.find(url))
        if (const auto* d = inner->find(s.proxyName)) return *d;
      return std::nullopt;
    },
    state::differsByValue<std::optional<Int>>, true);

const state::Family<std::string, GroupsState> filterGroupsStateProvider(
    "filterGroupsStateProvider", state::Lifetime::watched,
    [](state::Ref& ref, const std::string& query) {
      GroupsState out{ref.watch(currentGroupsStateProvider).value};
      const QString q = QString::fromStdString(query).trimmed();
      if (q.isEmpty()) return out;
      std::vector<Group> kept;
      for (Group g : out.value) {
        std::erase_if(g.all, [&](const Proxy& p) {
          return !QString::fromStdString(p.name).contains(q, Qt::CaseInsensitive);
        });
        if (!g.all.empty()) kept.push_back(std::move(g));
      }
      out.value = std::move(kept);
      return out;
    });

const state::Provider<DashboardState> dashboardStateProvider(
    "dashboardStateProvider", state::Lifetime::watched, [](state::Ref& ref) {
      return DashboardState{ref.select(appSettingProvider,
                                       [](const AppSettingProps& a) { return a.dashboardWidgets; }),
                            ref.watch(contentWidthProvider)};
    });

void changeProxyDebounced(const ChangeProxyContext& cx, const std::string& groupName,
                          const std::string& proxyName) {
  const std::string stored = cx.controller->updateCurrentSelectedMap(groupName, proxyName);
  ChangeProxyContext context = cx;
  cx.debouncer->call(FunctionTag::changeProxy, [context, groupName, stored] {
    context.core->changeProxy({groupName, stored})
        .then([context, groupName](const async::Future<std::string>& f) {
          const std::string why = f.failed() ? async::errorText(f.error()) : f.get();
          if (!why.empty()) {
            if (context.toast) context.toast(why);
            // The choice goes back to what the core runs; nothing is closed or reset.
            if (auto g = context.controller->getGroupByName(groupName); g && g->now)
              context.controller->updateCurrentSelectedMap(groupName, *g->now);
            return;
          }
          const bool close = context.container->read(appSettingProvider).closeConnections;
          auto done = close ? context.core->closeConnections() : context.core->resetConnections();
          done.then([context](const async::Future<bool>& r) {
            if (r.failed()) r.ignoreFailure();
            if (context.core->scheduleUpdateGroups) context.core->scheduleUpdateGroups();
          });
        });
  });
}

LatencyNodes collectLatencyNodes(const std::vector<Group>& groups) {
  LatencyNodes out;
  for (const auto& g : groups) {
    if (g.all.empty()) continue;
    if (!out.testUrl && g.testUrl && !g.testUrl->empty()) out.testUrl = g.testUrl;
    for (const auto& p : g.all) {
      if (groupTypeFromName(p.type)) continue;
      std::string upper = p.name;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      if (upper == "DIRECT" || upper == "REJECT" || upper == "REJECT-DROP" || upper == "PASS" ||
          upper == "COMPATIBLE")
        continue;
      if (std::find(out.names.begin(), out.names.end(), p.name) == out.names.end())
        out.names.push_back(p.name);
    }
  }
  return out;
}

async::Future<void> runHomeLatencyTests(state::Container& c, CoreCalls core,
                                        std::vector<std::string> nodes,
                                        std::optional<std::string> testUrl) {
  const std::string url = testUrl.value_or(c.read(appSettingProvider).testUrl);
  // Every test starts at once (each shown as testing, 0); the answers are taken in groups
  // of 100, so a slow node holds back only the storing of its own group.
  std::vector<async::Future<Delay>> running;
  running.reserve(nodes.size());
  std::vector<Delay> testing;
  testing.reserve(nodes.size());
  for (const std::string& node : nodes) testing.push_back(Delay{node, url, Int(0)});
  // One change for the whole test: the screens redraw once, not once per node.
  applyDelays(c, testing);
  for (const std::string& node : nodes) running.push_back(core.testDelay(node, url));
  for (std::size_t start = 0; start < nodes.size(); start += kLatencyBatch) {
    const std::size_t end = std::min(nodes.size(), start + kLatencyBatch);
    std::vector<Delay> answers;
    for (std::size_t i = start; i < end; ++i) {
      Delay d{nodes[i], url, Int(-1)};
      try {
        d = co_await running[i];
      } catch (const std::exception& e) {
        logApp(std::string("latency test failed: ") + e.what(), AppLogLevel::debug);
      }
      if (d.name.empty()) d.name = nodes[i];
      if (d.url.empty()) d.url = url;
      if (!d.value) d.value = -1;
      answers.push_back(std::move(d));
    }
    applyDelays(c, answers);
  }
  if (core.scheduleUpdateGroups) core.scheduleUpdateGroups();
}

namespace {

async::Future<void> waitMs(std::shared_ptr<Timers> timers, std::int64_t ms) {
  async::Promise<void> done;
  timers->start(ms, [done] { done.set(); });
  return done.future();
}

}  // namespace

async::Future<void> autoLatencyTest(AutoLatencyContext cx) {
  try {
    if (!cx.isLive()) co_return;
    co_await waitMs(cx.timers, 100);
    if (!cx.isLive()) co_return;
    state::Container& c = *cx.container;
    if (c.read(patchKorvexConfigProvider).mode == Mode::direct) co_return;
    const auto groups = c.read(currentGroupsStateProvider).value;
    if (groups.empty()) {
      if (c.read(groupsProvider).empty()) logApp("没有可用的节点组，跳过延迟测试");
      co_return;
    }
    logApp("开始自动测试节点延迟...");
    const LatencyNodes nodes = collectLatencyNodes(groups);
    if (nodes.names.empty()) {
      logApp("没有可用的节点，跳过延迟测试");
      co_return;
    }
    if (!cx.isLive()) co_return;
    try {
      co_await runHomeLatencyTests(c, cx.core, nodes.names, nodes.testUrl);
      if (cx.isLive()) logApp("节点延迟测试完成");
    } catch (const std::exception& e) {
      logApp(std::string("延迟测试失败: ") + e.what());
    }
  } catch (const std::exception& e) {
    logApp(std::string("自动测试延迟失败: ") + e.what());
  }
}

void scheduleAutoLatencyTest(AutoLatencyContext cx) {
  // Its own task: the caller returns before the first wait.
  QTimer::singleShot(0, [cx = std::move(cx)] {
    autoLatencyTest(cx).then([](const async::Future<void>& f) {
      if (f.failed()) f.ignoreFailure();
    });
  });
}

std::string nowDateTimeText() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

namespace {

LogLevel logLevelOf(AppLogLevel level) {
  switch (level) {
    case AppLogLevel::debug:
      return LogLevel::debug;
    case AppLogLevel::warning:
      return LogLevel::warning;
    case AppLogLevel::error:
      return LogLevel::error;
    case AppLogLevel::info:
      break;
  }
  return LogLevel::info;
}

}  // namespace

AppLogSinkGuard::AppLogSinkGuard(state::Container& c, AppController& controller) {
  std::weak_ptr<bool> alive = alive_;
  state::Container* container = &c;
  AppController* ctl = &controller;
  setAppLogSink([alive, container, ctl](AppLogLevel level, std::string_view text) {
    const std::string masked = maskLogText(std::string(text));
    std::string line = "[APP] " + masked + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    Log log{logLevelOf(level), "[APP] " + masked, nowDateTimeText()};
    auto add = [alive, container, ctl, log] {
      if (alive.expired() || !ctl->isAttached()) return;
      if (!container->read(appSettingProvider).openLogs) return;
      container->update(logsProvider, [&](const BoundedList<Log>& l) { return l.added(log); });
    };
    // The list lives on the event loop; a line from another thread or from inside a provider's
    // change is added after it.
    QCoreApplication* app = QCoreApplication::instance();
    if (app) QMetaObject::invokeMethod(app, add, Qt::QueuedConnection);
  });
}

AppLogSinkGuard::~AppLogSinkGuard() {
  setAppLogSink({});
}

CoreCalls coreCallsOf(CoreController& controller, std::function<void()> scheduleUpdateGroups,
                      std::function<void(bool)> setStarted) {
  CoreController* core = &controller;
  CoreCalls calls;
  calls.changeProxy = [core](ChangeProxyParams p) { return core->changeProxy(std::move(p)); };
  calls.closeConnections = [core] { return core->sendCloseConnections(); };
  calls.resetConnections = [core] { return core->sendResetConnections(); };
  calls.testDelay = [core](std::string name, std::string url) {
    return core->testProxyDelay(std::move(name), std::move(url));
  };
  calls.getConnections = [core]() -> async::Future<std::vector<TrackerInfo>> {
    auto reply = co_await core->connection().invoke(ActionMethod::getConnections, nullptr, {},
                                                    ReplyKind::text);
    std::vector<TrackerInfo> out;
    if (!reply || !reply->data.is_string()) co_return out;
    const Json snapshot = co_await decodeJson(reply->data.get<std::string>());
    if (!snapshot.is_object() || !snapshot.contains("connections") ||
        !snapshot["connections"].is_array())
      co_return out;
    for (const auto& item : snapshot["connections"]) {
      try {
        out.push_back(fromJson<TrackerInfo>(item));
      } catch (const std::exception& e) {
        logApp(std::string("connection not read: ") + e.what(), AppLogLevel::debug);
      }
    }
    co_return out;
  };
  calls.closeConnection = [core](std::string id) -> async::Future<bool> {
    auto reply =
        co_await core->connection().invoke(ActionMethod::closeConnection, id, {}, ReplyKind::flag);
    co_return reply && reply->data.is_boolean() && reply->data.get<bool>();
  };
  calls.scheduleUpdateGroups = std::move(scheduleUpdateGroups);
  calls.setStarted = std::move(setStarted);
  return calls;
}

}  // namespace tessik::app::home
