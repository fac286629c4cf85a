#pragma once

// The stored settings document (preferences key "config") and the records inside it.

#include "model/korvex_config.h"
#include "model/record.h"

namespace tessik::app {

std::vector<DashboardWidget> defaultDashboardWidgets();

// "dashboardWidgets": a list holding any text outside the enumeration reads as the default
// list, so a card removed in a later version does not cost the user the others' order.
struct DashboardWidgetsCodec {
  std::vector<DashboardWidget> read(const Json& j) const;
  Json write(const std::vector<DashboardWidget>& v) const { return writeValue(v); }
};

struct AppSettingProps {
  std::optional<std::string> locale;
  std::vector<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
  bool onlyStatisticsProxy = false;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  std::string testUrl = defaultTestUrl();
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool disclaimerAccepted = false;
  bool crashlyticsTip = false;
  bool crashlytics = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  RestoreStrategy restoreStrategy = RestoreStrategy::compatible;
  bool showTrayTitle = false;

  static std::string defaultTestUrl();
  static constexpr std::string_view kRecordName = "AppSettingProps";
  static constexpr auto fields() {
    using R = AppSettingProps;
    return std::tuple{field("locale", &R::locale),
                      field("dashboardWidgets", &R::dashboardWidgets).with(DashboardWidgetsCodec{}),
                      field("onlyStatisticsProxy", &R::onlyStatisticsProxy),
                      field("autoLaunch", &R::autoLaunch),
                      field("silentLaunch", &R::silentLaunch),
                      field("autoRun", &R::autoRun),
                      field("openLogs", &R::openLogs),
                      field("closeConnections", &R::closeConnections),
                      field("testUrl", &R::testUrl),
                      field("isAnimateToPage", &R::isAnimateToPage),
                      field("autoCheckUpdate", &R::autoCheckUpdate),
                      field("disclaimerAccepted", &R::disclaimerAccepted),
                      field("crashlyticsTip", &R::crashlyticsTip),
                      field("crashlytics", &R::crashlytics),
                      field("minimizeOnExit", &R::minimizeOnExit),
                      field("hidden", &R::hidden),
                      field("developerMode", &R::developerMode),
                      field("restoreStrategy", &R::restoreStrategy),
                      field("showTrayTitle", &R::showTrayTitle)};
  }
};

// The WebDAV backup target. The password lives in the credential store, never in the
// document; a document of an older version may still carry it, and it is read from there.
struct DAVProps {
  std::string uri;
  std::string user;
  std::string password;
  std::string fileName = "backup.zip";

  static constexpr std::string_view kRecordName = "DAVProps";
  static constexpr auto fields() {
    return std::tuple{
        field("uri", &DAVProps::uri).require(), field("user", &DAVProps::user).require(),
        field("password", &DAVProps::password).secret(), field("fileName", &DAVProps::fileName)};
  }
};

std::vector<std::string> defaultBypassDomain();

struct NetworkProps {
  bool systemProxy = true;
  bool enableProxyGuard = false;
  Int proxyGuardDuration = 30;
  std::vector<std::string> bypassDomain = defaultBypassDomain();
  RouteMode routeMode = RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;

  static constexpr std::string_view kRecordName = "NetworkProps";
  static constexpr auto fields() {
    using R = NetworkProps;
    return std::tuple{field("systemProxy", &R::systemProxy),
                      field("enableProxyGuard", &R::enableProxyGuard),
                      field("proxyGuardDuration", &R::proxyGuardDuration),
                      field("bypassDomain", &R::bypassDomain),
                      field("routeMode", &R::routeMode),
                      field("autoSetSystemDns", &R::autoSetSystemDns),
                      field("appendSystemDns", &R::appendSystemDns)};
  }
};

struct AccessControlProps {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  std::vector<std::string> acceptList;
  std::vector<std::string> rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;

  static constexpr std::string_view kRecordName = "AccessControlProps";
  static constexpr auto fields() {
    using R = AccessControlProps;
    return std::tuple{field("enable", &R::enable),
                      field("mode", &R::mode),
                      field("acceptList", &R::acceptList),
                      field("rejectList", &R::rejectList),
                      field("sort", &R::sort),
                      field("isFilterSystemApp", &R::isFilterSystemApp),
                      field("isFilterNonInternetApp", &R::isFilterNonInternetApp)};
  }
};

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = true;
  bool allowBypass = true;
  bool dnsHijacking = true;
  AccessControlProps accessControlProps;

  static constexpr std::string_view kRecordName = "VpnProps";
  static constexpr auto fields() {
    using R = VpnProps;
    return std::tuple{field("enable", &R::enable),
                      field("systemProxy", &R::systemProxy),
                      field("ipv6", &R::ipv6),
                      field("allowBypass", &R::allowBypass),
                      field("dnsHijacking", &R::dnsHijacking),
                      field("accessControlProps", &R::accessControlProps)};
  }
};

struct TextScale {
  bool enable = false;
  double scale = 1.0;

  static constexpr std::string_view kRecordName = "TextScale";
  static constexpr auto fields() {
    return std::tuple{field("enable", &TextScale::enable), field("scale", &TextScale::scale)};
  }
};

inline constexpr Int kDefaultPrimaryColor = 0xFF1976D2;
std::vector<Int> defaultPrimaryColors();

struct ThemeProps {
  std::optional<Int> primaryColor;
  std::vector<Int> primaryColors = defaultPrimaryColors();
  ThemeMode themeMode = ThemeMode::system;
  SchemeVariant schemeVariant = SchemeVariant::content;
  bool pureBlack = false;
  TextScale textScale;

  static constexpr std::string_view kRecordName = "ThemeProps";
  static constexpr auto fields() {
    using R = ThemeProps;
    return std::tuple{
        field("primaryColor", &R::primaryColor), field("primaryColors", &R::primaryColors),
        field("themeMode", &R::themeMode),       field("schemeVariant", &R::schemeVariant),
        field("pureBlack", &R::pureBlack),       field("textScale", &R::textScale)};
  }
};

// The theme of a document without (or with an unreadable) "themeProps": the record's
// defaults with primary colour 0xFF1976D2.
ThemeProps defaultThemeProps();

struct ProxiesStyleProps {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;

  static constexpr std::string_view kRecordName = "ProxiesStyleProps";
  static constexpr auto fields() {
    using R = ProxiesStyleProps;
    return std::tuple{field("type", &R::type), field("sortType", &R::sortType),
                      field("layout", &R::layout), field("iconStyle", &R::iconStyle),
                      field("cardType", &R::cardType)};
  }
};

struct WindowProps {
  double width = 0;
  double height = 0;
  std::optional<double> top;
  std::optional<double> left;

  static constexpr std::string_view kRecordName = "WindowProps";
  static constexpr auto fields() {
    return std::tuple{field("width", &WindowProps::width), field("height", &WindowProps::height),
                      field("top", &WindowProps::top), field("left", &WindowProps::left)};
  }
};

struct Config {
  std::optional<Int> currentProfileId;
  bool overrideDns = false;
  AppSettingProps appSettingProps;
  std::optional<DAVProps> davProps;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps = defaultThemeProps();
  ProxiesStyleProps proxiesStyleProps;
  WindowProps windowProps;
  KorvexConfig patchKorvexConfig;

  // Reads the decoded stored document (null when there is none or it was not JSON): the
  // default document for null, else the document, with developer mode, log collection and
  // the external controller switched off together when any of them was on. Raises ReadError.
  static Config load(const Json* value);

  static constexpr std::string_view kRecordName = "Config";
  static constexpr auto fields() {
    using R = Config;
    return std::tuple{
        field("currentProfileId", &R::currentProfileId),
        field("overrideDns", &R::overrideDns),
        field("appSettingProps", &R::appSettingProps),
        field("davProps", &R::davProps),
        field("networkProps", &R::networkProps),
        field("vpnProps", &R::vpnProps),
        field("themeProps", &R::themeProps).with(LenientRecord<ThemeProps>{&defaultThemeProps}),
        field("proxiesStyleProps", &R::proxiesStyleProps),
        field("windowProps", &R::windowProps),
        field("patchKorvexConfig", &R::patchKorvexConfig)};
  }
};

// The stored document's JSON text, as saved under "config".
std::string configText(const Config& config);

}  // namespace tessik::app
