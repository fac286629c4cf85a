#pragma once

// What the home screens do beside drawing: the proxy a group ends at, picking a proxy (the
// core's "changeProxy" after a quiet moment), the latency tests of the home page, the app's
// log sink, and the small computed values the dashboard and proxies page read.
//
// Threads: the event loop's thread (the log sink also takes lines from other threads).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/debouncer.h"
#include "model/app_controller.h"
#include "model/state.h"
#include "model/timers.h"

namespace tessik::app {
class CoreController;
}

namespace tessik::app::home {

struct PlanStatus {
  bool valid = true;
  std::string warning;

  static constexpr std::string_view kRecordName = "PlanStatus";
  static constexpr auto fields() {
    return std::tuple{field("valid", &PlanStatus::valid), field("warning", &PlanStatus::warning)};
  }
};

struct MoreToolsSelectorState {
  std::vector<NavigationItem> navigationItems;

  static constexpr std::string_view kRecordName = "MoreToolsSelectorState";
  static constexpr auto fields() {
    return std::tuple{field("navigationItems", &MoreToolsSelectorState::navigationItems)};
  }
};

// The calls to the core the home screens make (the core controller's, or fakes in tests).
struct CoreCalls {
  std::function<async::Future<std::string>(ChangeProxyParams)> changeProxy;
  std::function<async::Future<bool>()> closeConnections;
  std::function<async::Future<bool>()> resetConnections;
  std::function<async::Future<Delay>(std::string name, std::string url)> testDelay;
  std::function<async::Future<std::vector<TrackerInfo>>()> getConnections;
  std::function<async::Future<bool>(std::string id)> closeConnection;
  std::function<void()> scheduleUpdateGroups;
  // Starts or stops the proxy (the core runtime's status change).
  std::function<void(bool)> setStarted;
};

struct ResolvedProxy {
  std::string proxyName;
  std::optional<std::string> testUrl;  // of the innermost group passed through
};
// Follows groups to their selected member (the selected map, else the group's `now`) through
// nested groups; a loop ends where it closes.
ResolvedProxy resolveSelectedProxy(const std::string& name, const std::vector<Group>& groups,
                                   const OrderedMap<std::string, std::string>& selected);

// The latency-test URL of a group: its own when not blank, else the app's test URL.
extern const state::Family<std::string, std::string> realTestUrlProvider;
// Columns of the proxies grid for the content width: one per 260 logical pixels, 1 to 4.
extern const state::Provider<Int> getProxiesColumnsProvider;
// Valid until the account's plan check exists; the start button reads it.
extern const state::Provider<PlanStatus> planStatusProvider;
// The tools page's items: navigation items with the More place, and on the narrow layout also
// those that have a desktop place too.
extern const state::Provider<MoreToolsSelectorState> moreToolsSelectorStateProvider;
// The name `getProxyNameProvider` gives for a group: the selected member, else its `now`.
extern const state::Family<std::string, std::optional<std::string>> getProxyNameProvider;

// The proxy a group ends at (through nested groups), whether that is itself a group, and the
// innermost group's test URL.
extern const state::Family<std::string, SelectedProxyState> realSelectedProxyStateProvider;

struct ProxiesTabState {
  std::vector<Group> groups;
  std::optional<std::string> currentGroupName;
  ProxyCardType proxyCardType = ProxyCardType::expand;
  Int columns = 1;
  static constexpr std::string_view kRecordName = "ProxiesTabState";
  static constexpr auto fields() {
    using R = ProxiesTabState;
    return std::tuple{field("groups", &R::groups), field("currentGroupName", &R::currentGroupName),
                      field("proxyCardType", &R::proxyCardType), field("columns", &R::columns)};
  }
};
// The proxies page in its tab layout: the groups of the mode, the group shown (the profile's
// choice while it names one of them, else the first), the card type and the grid's columns.
extern const state::Provider<ProxiesTabState> proxiesTabStateProvider;
// What the tab bar follows: the groups' names and the position of the group shown (0 without
// groups). A group's members, latencies or choice changing leave it as it is.
extern const state::Provider<VM2<std::vector<std::string>, Int>> proxiesTabControllerStateProvider;

struct DelayArgs {
  std::string proxyName;
  std::optional<std::string> testUrl;
  static constexpr std::string_view kRecordName = "DelayArgs";
  static constexpr auto fields() {
    return std::tuple{field("proxyName", &DelayArgs::proxyName),
                      field("testUrl", &DelayArgs::testUrl)};
  }
};
// The stored latency of a proxy (a group: of the proxy it ends at) under the test URL given,
// else the group's own or the app's; none while untested.
extern const state::Family<DelayArgs, std::optional<Int>> getDelayProvider;

// The groups whose members' names contain the search text (any case), each with only those
// members; an empty text keeps every group whole.
extern const state::Family<std::string, GroupsState> filterGroupsStateProvider;

struct DashboardState {
  std::vector<DashboardWidget> dashboardWidgets;
  double contentWidth = 0;
  static constexpr std::string_view kRecordName = "DashboardState";
  static constexpr auto fields() {
    return std::tuple{field("dashboardWidgets", &DashboardState::dashboardWidgets),
                      field("contentWidth", &DashboardState::contentWidth)};
  }
};
// What lays out the dashboard: its cards and the content width.
extern const state::Provider<DashboardState> dashboardStateProvider;

struct ChangeProxyContext {
  state::Container* container = nullptr;
  AppController* controller = nullptr;
  Debouncer* debouncer = nullptr;
  CoreCalls* core = nullptr;
  // Tells the user that the core refused (a toast).
  std::function<void(const std::string&)> toast;
};
// Stores the choice at once, then, once choices have stopped for the debounce, asks the core.
// A refusal is a toast and the stored choice returns to the group's `now`: nothing is closed or
// reset. Otherwise live connections are closed (the closeConnections setting) or reset, and a
// refresh of the groups is scheduled.
void changeProxyDebounced(const ChangeProxyContext& cx, const std::string& groupName,
                          const std::string& proxyName);

struct LatencyNodes {
  std::vector<std::string> names;
  std::optional<std::string> testUrl;
};
// The nodes of the groups, each once, without nested groups and built-in policies; the test
// URL of the first group with members that has one.
LatencyNodes collectLatencyNodes(const std::vector<Group>& groups);

inline constexpr std::size_t kLatencyBatch = 100;
// One test per node, all started at once and awaited in groups of 100, each group's results
// stored together; one refresh of the groups follows the last.
async::Future<void> runHomeLatencyTests(state::Container& c, CoreCalls core,
                                        std::vector<std::string> nodes,
                                        std::optional<std::string> testUrl);

struct AutoLatencyContext {
  state::Container* container = nullptr;
  std::shared_ptr<Timers> timers;
  CoreCalls core;
  // Whether the home page is still shown (it may go while a wait runs).
  std::function<bool()> isLive;
};
// Starts the home page's automatic latency test as its own task and returns at once; it never
// fails towards the caller (its failures are logged).
void scheduleAutoLatencyTest(AutoLatencyContext cx);
// The task itself (tests wait on it).
async::Future<void> autoLatencyTest(AutoLatencyContext cx);

// The app's log lines: "[APP] " and the masked text on the error output, and, while the
// controller is attached and the logs are open, a line in the logs list. Installed once the
// container exists; the returned guard puts the previous sink back.
class AppLogSinkGuard {
 public:
  AppLogSinkGuard(state::Container& c, AppController& controller);
  ~AppLogSinkGuard();

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "yyyy-MM-dd HH:mm:ss" of now, local time.
std::string nowDateTimeText();

// The core's calls of a connected controller.
CoreCalls coreCallsOf(CoreController& controller, std::function<void()> scheduleUpdateGroups,
                      std::function<void(bool)> setStarted);

}  // namespace tessik::app::home
