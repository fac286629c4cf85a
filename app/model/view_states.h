#pragma once

// The records the app builds for its own state and its screens, and the tuple records.

#include <functional>
#include <memory>

#include "model/bounded_list.h"
#include "model/core_messages.h"
#include "model/korvex_config.h"
#include "model/profile.h"
#include "model/record.h"

namespace tessik::app {

// Tuples: what a selection over a provider yields, compared deeply. Type arguments belong to
// the type: VM2<String, int> never equals VM2<any, int>.
template <class A, class B>
struct VM2 {
  A a{};
  B b{};
  static constexpr std::string_view kRecordName = "VM2";
  static std::string typeName() {
    return "VM2<" + tessik::app::typeName<A>() + ", " + tessik::app::typeName<B>() + ">";
  }
  static constexpr auto fields() { return std::tuple{field("a", &VM2::a), field("b", &VM2::b)}; }
};
template <class A, class B, class C>
struct VM3 {
  A a{};
  B b{};
  C c{};
  static constexpr std::string_view kRecordName = "VM3";
  static std::string typeName() {
    return "VM3<" + tessik::app::typeName<A>() + ", " + tessik::app::typeName<B>() + ", " +
           tessik::app::typeName<C>() + ">";
  }
  static constexpr auto fields() {
    return std::tuple{field("a", &VM3::a), field("b", &VM3::b), field("c", &VM3::c)};
  }
};
template <class A, class B, class C, class D>
struct VM4 {
  A a{};
  B b{};
  C c{};
  D d{};
  static constexpr std::string_view kRecordName = "VM4";
  static std::string typeName() {
    return "VM4<" + tessik::app::typeName<A>() + ", " + tessik::app::typeName<B>() + ", " +
           tessik::app::typeName<C>() + ", " + tessik::app::typeName<D>() + ">";
  }
  static constexpr auto fields() {
    return std::tuple{field("a", &VM4::a), field("b", &VM4::b), field("c", &VM4::c),
                      field("d", &VM4::d)};
  }
};
template <class A, class B, class C, class D, class E>
struct VM5 {
  A a{};
  B b{};
  C c{};
  D d{};
  E e{};
  static constexpr std::string_view kRecordName = "VM5";
  static std::string typeName() {
    return "VM5<" + tessik::app::typeName<A>() + ", " + tessik::app::typeName<B>() + ", " +
           tessik::app::typeName<C>() + ", " + tessik::app::typeName<D>() + ", " +
           tessik::app::typeName<E>() + ">";
  }
  static constexpr auto fields() {
    return std::tuple{field("a", &VM5::a), field("b", &VM5::b), field("c", &VM5::c),
                      field("d", &VM5::d), field("e", &VM5::e)};
  }
};

// The outcome of an app-side operation.
template <class T>
struct Result {
  std::optional<T> data;
  ResultType type = ResultType::success;
  std::string message;

  static Result success(T value) { return {std::move(value), ResultType::success, {}}; }
  static Result error(std::string text) {
    return {std::nullopt, ResultType::error, std::move(text)};
  }
  bool isSuccess() const { return type == ResultType::success; }

  static constexpr std::string_view kRecordName = "Result";
  static std::string typeName() { return "Result<" + tessik::app::typeName<T>() + ">"; }
  static constexpr auto fields() {
    return std::tuple{field("data", &Result::data), field("type", &Result::type),
                      field("message", &Result::message)};
  }
};

// A size in logical pixels.
struct Size {
  double width = 0;
  double height = 0;
  static constexpr std::string_view kRecordName = "Size";
  static constexpr auto fields() {
    return std::tuple{field("width", &Size::width), field("height", &Size::height)};
  }
};

// The platform's system-UI overlay style; nothing is set on the desktop.
struct SystemUiOverlayStyle {
  std::optional<Int> statusBarColor;
  std::optional<Brightness> statusBarIconBrightness;
  std::optional<Int> systemNavigationBarColor;
  static constexpr std::string_view kRecordName = "SystemUiOverlayStyle";
  static constexpr auto fields() {
    using R = SystemUiOverlayStyle;
    return std::tuple{field("statusBarColor", &R::statusBarColor),
                      field("statusBarIconBrightness", &R::statusBarIconBrightness),
                      field("systemNavigationBarColor", &R::systemNavigationBarColor)};
  }
};

// An installed application (per-application access control); the desktop never fills these.
struct Package {
  std::string packageName;
  std::string label;
  static constexpr std::string_view kRecordName = "Package";
  static constexpr auto fields() {
    return std::tuple{field("packageName", &Package::packageName), field("label", &Package::label)};
  }
};

using DelayMap = OrderedMap<std::string, OrderedMap<std::string, std::optional<Int>>>;

// The starting values of the app-state providers, built once at start-up.
struct AppState {
  bool isInit = false;
  bool backBlock = false;
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<Package> packages;
  Int sortNum = 0;
  Size viewSize;
  double sideWidth = 0;
  DelayMap delayMap;
  std::vector<Group> groups;
  Brightness brightness = Brightness::dark;
  std::optional<Int> runTime;
  std::vector<ExternalProvider> providers;
  std::optional<std::string> localIp;
  BoundedList<TrackerInfo> requests{1000};
  Int version = 0;
  BoundedList<Log> logs{1000};
  BoundedList<Traffic> traffics{30};
  Traffic totalTraffic;
  bool realTunEnable = false;
  bool loading = false;
  SystemUiOverlayStyle systemUiOverlayStyle;
  CoreStatus coreStatus = CoreStatus::connecting;

  static constexpr std::string_view kRecordName = "AppState";
  static constexpr auto fields() {
    using R = AppState;
    return std::tuple{field("isInit", &R::isInit),
                      field("backBlock", &R::backBlock),
                      field("pageLabel", &R::pageLabel),
                      field("packages", &R::packages),
                      field("sortNum", &R::sortNum),
                      field("viewSize", &R::viewSize),
                      field("sideWidth", &R::sideWidth),
                      field("delayMap", &R::delayMap),
                      field("groups", &R::groups),
                      field("brightness", &R::brightness),
                      field("runTime", &R::runTime),
                      field("providers", &R::providers),
                      field("localIp", &R::localIp),
                      field("requests", &R::requests),
                      field("version", &R::version),
                      field("logs", &R::logs),
                      field("traffics", &R::traffics),
                      field("totalTraffic", &R::totalTraffic),
                      field("realTunEnable", &R::realTunEnable),
                      field("loading", &R::loading),
                      field("systemUiOverlayStyle", &R::systemUiOverlayStyle),
                      field("coreStatus", &R::coreStatus)};
  }
};

struct ProxyState {
  bool isStart = false;
  bool systemProxy = false;
  std::vector<std::string> bassDomain;
  Int port = 0;
  static constexpr std::string_view kRecordName = "ProxyState";
  static constexpr auto fields() {
    using R = ProxyState;
    return std::tuple{field("isStart", &R::isStart), field("systemProxy", &R::systemProxy),
                      field("bassDomain", &R::bassDomain), field("port", &R::port)};
  }
};

// The system-proxy guard's parameters: compared field by field, the list in order; no text
// form.
struct ProxyGuardParams {
  Int port = 0;
  std::vector<std::string> bypassDomain;
  Int interval = 0;
  friend bool operator==(const ProxyGuardParams&, const ProxyGuardParams&) = default;
};

// One page of the navigation. The icon and the page builder are the shell's; they compare as
// the same object.
struct NavigationItem {
  Opaque icon;
  PageLabel label = PageLabel::dashboard;
  std::optional<std::string> description;
  Opaque builder;
  bool keep = true;
  std::optional<std::string> path;
  std::vector<NavigationItemMode> modes;
  static constexpr std::string_view kRecordName = "NavigationItem";
  static constexpr auto fields() {
    using R = NavigationItem;
    return std::tuple{field("icon", &R::icon),
                      field("label", &R::label),
                      field("description", &R::description),
                      field("builder", &R::builder),
                      field("keep", &R::keep),
                      field("path", &R::path),
                      field("modes", &R::modes)};
  }
};

struct GroupsState {
  std::vector<Group> value;
  static constexpr std::string_view kRecordName = "GroupsState";
  static constexpr auto fields() { return std::tuple{field("value", &GroupsState::value)}; }
};

struct NavigationItemsState {
  std::vector<NavigationItem> value;
  static constexpr std::string_view kRecordName = "NavigationItemsState";
  static constexpr auto fields() {
    return std::tuple{field("value", &NavigationItemsState::value)};
  }
};

struct TrayState {
  Mode mode = Mode::rule;
  Int port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  Brightness brightness = Brightness::dark;
  std::vector<Group> groups;
  OrderedMap<std::string, std::string> selectedMap;
  bool showTrayTitle = false;
  static constexpr std::string_view kRecordName = "TrayState";
  static constexpr auto fields() {
    using R = TrayState;
    return std::tuple{field("mode", &R::mode),
                      field("port", &R::port),
                      field("autoLaunch", &R::autoLaunch),
                      field("systemProxy", &R::systemProxy),
                      field("tunEnable", &R::tunEnable),
                      field("isStart", &R::isStart),
                      field("locale", &R::locale),
                      field("brightness", &R::brightness),
                      field("groups", &R::groups),
                      field("selectedMap", &R::selectedMap),
                      field("showTrayTitle", &R::showTrayTitle)};
  }
};

struct NavigationState {
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<NavigationItem> navigationItems;
  ViewMode viewMode = ViewMode::mobile;
  std::optional<std::string> locale;
  Int currentIndex = 0;
  static constexpr std::string_view kRecordName = "NavigationState";
  static constexpr auto fields() {
    using R = NavigationState;
    return std::tuple{field("pageLabel", &R::pageLabel),
                      field("navigationItems", &R::navigationItems),
                      field("viewMode", &R::viewMode), field("locale", &R::locale),
                      field("currentIndex", &R::currentIndex)};
  }
};

// What a setup of the core depends on.
// What the proxy groups are computed from, copied whole to the background worker.
struct ComputeGroupsState {
  ProxiesData proxiesData;
  ProxiesSortType sortType = ProxiesSortType::none;
  DelayMap delayMap;
  OrderedMap<std::string, std::string> selectedMap;
  std::string defaultTestUrl;
  static constexpr std::string_view kRecordName = "ComputeGroupsState";
  static constexpr auto fields() {
    using R = ComputeGroupsState;
    return std::tuple{field("proxiesData", &R::proxiesData), field("sortType", &R::sortType),
                      field("delayMap", &R::delayMap), field("selectedMap", &R::selectedMap),
                      field("defaultTestUrl", &R::defaultTestUrl)};
  }
};

struct SetupState {
  std::optional<Int> profileId;
  std::optional<DateTime> profileLastUpdateDate;
  OverwriteType overwriteType = OverwriteType::standard;
  std::vector<Rule> addedRules;
  std::optional<Script> script;
  bool overrideDns = false;
  Dns dns;

  // Whether the profile must be applied again, given the last applied state (none: false).
  bool needsSetup(const std::optional<SetupState>& last) const;

  static constexpr std::string_view kRecordName = "SetupState";
  static constexpr auto fields() {
    using R = SetupState;
    return std::tuple{field("profileId", &R::profileId),
                      field("profileLastUpdateDate", &R::profileLastUpdateDate),
                      field("overwriteType", &R::overwriteType),
                      field("addedRules", &R::addedRules),
                      field("script", &R::script),
                      field("overrideDns", &R::overrideDns),
                      field("dns", &R::dns)};
  }
};

// The search field of a page's app bar: what a query is handed to, whether the field shows
// by itself, and the query last entered.
struct AppBarSearchState {
  Opaque onSearch;  // holds a SearchHandler
  bool autoAddSearch = true;
  std::optional<std::string> query;

  using SearchHandler = std::function<void(const std::string&)>;
  static AppBarSearchState of(SearchHandler handler, bool autoAddSearch = true) {
    return {{std::make_shared<const SearchHandler>(std::move(handler))}, autoAddSearch, {}};
  }
  void search(const std::string& text) const {
    if (onSearch.ptr) (*static_cast<const SearchHandler*>(onSearch.ptr.get()))(text);
  }
  static constexpr std::string_view kRecordName = "AppBarSearchState";
  static constexpr auto fields() {
    using R = AppBarSearchState;
    return std::tuple{field("onSearch", &R::onSearch), field("autoAddSearch", &R::autoAddSearch),
                      field("query", &R::query)};
  }
};

// A page's app bar. The app puts no actions here (each page brings its own buttons) and never
// an edit state; the search is what pages publish.
struct AppBarState {
  std::vector<Opaque> actions;
  std::optional<AppBarSearchState> searchState;
  Opaque editState;
  static constexpr std::string_view kRecordName = "AppBarState";
  static constexpr auto fields() {
    using R = AppBarState;
    return std::tuple{field("actions", &R::actions), field("searchState", &R::searchState),
                      field("editState", &R::editState)};
  }
};

struct SelectedProxyState {
  std::string proxyName;
  bool group = false;
  std::optional<std::string> testUrl;
  static constexpr std::string_view kRecordName = "SelectedProxyState";
  static constexpr auto fields() {
    using R = SelectedProxyState;
    return std::tuple{field("proxyName", &R::proxyName), field("group", &R::group),
                      field("testUrl", &R::testUrl)};
  }
};

struct LogsState {
  std::vector<Log> logs;
  std::vector<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;
  static constexpr std::string_view kRecordName = "LogsState";
  static constexpr auto fields() {
    using R = LogsState;
    return std::tuple{field("logs", &R::logs), field("keywords", &R::keywords),
                      field("query", &R::query), field("autoScrollToEnd", &R::autoScrollToEnd)};
  }
};

struct DelayState {
  Int delay = 0;
  bool group = false;
  static constexpr std::string_view kRecordName = "DelayState";
  static constexpr auto fields() {
    return std::tuple{field("delay", &DelayState::delay), field("group", &DelayState::group)};
  }
};

struct TrafficShow {
  std::string value;
  std::string unit;
  static constexpr std::string_view kRecordName = "TrafficShow";
  static constexpr auto fields() {
    return std::tuple{field("value", &TrafficShow::value), field("unit", &TrafficShow::unit)};
  }
};

struct FileInfo {
  Int size = 0;
  DateTime lastModified;
  static constexpr std::string_view kRecordName = "FileInfo";
  static constexpr auto fields() {
    return std::tuple{field("size", &FileInfo::size),
                      field("lastModified", &FileInfo::lastModified)};
  }
};

struct ParsedRule {
  RuleAction ruleAction = RuleAction::DOMAIN;
  std::optional<std::string> content;
  std::optional<std::string> ruleTarget;
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  bool noResolve = false;
  bool src = false;
  static constexpr std::string_view kRecordName = "ParsedRule";
  static constexpr auto fields() {
    using R = ParsedRule;
    return std::tuple{field("ruleAction", &R::ruleAction),
                      field("content", &R::content),
                      field("ruleTarget", &R::ruleTarget),
                      field("ruleProvider", &R::ruleProvider),
                      field("subRule", &R::subRule),
                      field("noResolve", &R::noResolve),
                      field("src", &R::src)};
  }
};

}  // namespace tessik::app
