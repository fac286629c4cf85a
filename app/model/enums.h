#pragma once

#include <string>

#include "model/enum_traits.h"

namespace tessik::app {

// Enumerations written to the settings document, the core channel, the engine configuration
// or the database. Value names are those of the wire texts unless a text table follows.

TESSIK_APP_ENUM(ActionMethod, message, initKorvex, getIsInit, forceGc, shutdown, validateConfig,
                updateConfig, getConfig, getProxies, changeProxy, getTraffic, getTotalTraffic,
                resetTraffic, asyncTestDelay, getConnections, closeConnections, resetConnections,
                closeConnection, getExternalProviders, getExternalProvider, updateGeoData,
                updateExternalProvider, sideLoadExternalProvider, startLog, stopLog, startListener,
                stopListener, getCountryCode, getMemory, crash, setupConfig, deleteFile, setState,
                startTun, stopTun, getRunTime, updateDns, getAndroidVpnOptions,
                getCurrentProfileName);
// Written as the integers 0 and -1 (see record.h).
TESSIK_APP_ENUM(ResultType, success, error);
TESSIK_APP_ENUM(CoreEventType, log, delay, request, loaded, crash);
TESSIK_APP_ENUM(GroupType, Selector, URLTest, Fallback, LoadBalance, Relay);
TESSIK_APP_ENUM(Mode, rule, global, direct);
TESSIK_APP_ENUM(LogLevel, debug, info, warning, error, silent);
TESSIK_APP_ENUM(FindProcessMode, always, off);
TESSIK_APP_ENUM(TunStack, gvisor, system, mixed);
TESSIK_APP_ENUM(DnsMode, normal, fakeIp, redirHost, hosts);
TESSIK_APP_ENUM_TEXTS(DnsMode, "normal", "fake-ip", "redir-host", "hosts");
TESSIK_APP_ENUM(ExternalControllerStatus, close, open);
TESSIK_APP_ENUM_TEXTS(ExternalControllerStatus, "", "127.0.0.1:9090");
TESSIK_APP_ENUM(GeodataLoader, standard, memconservative);
TESSIK_APP_ENUM(RouteMode, bypassPrivate, config);
TESSIK_APP_ENUM(DashboardWidget, outboundMode, trafficUsage, tunButton, vpnButton,
                systemProxyButton, intranetIp, campusNetwork, landingProxyButton);
TESSIK_APP_ENUM(RestoreStrategy, compatible, override);
TESSIK_APP_ENUM(AccessControlMode, acceptSelected, rejectSelected);
TESSIK_APP_ENUM(AccessSortType, none, name, time);
TESSIK_APP_ENUM(ProxiesType, tab, list);
TESSIK_APP_ENUM(ProxiesSortType, none, delay, name);
TESSIK_APP_ENUM(ProxiesLayout, loose, standard, tight);
TESSIK_APP_ENUM(ProxiesIconStyle, none, standard, icon);
TESSIK_APP_ENUM(ProxyCardType, expand, shrink, min);
TESSIK_APP_ENUM(OverwriteType, standard, script);
TESSIK_APP_ENUM(RuleScene, added, disabled, custom);
// The toolkit's theme mode and colour-scheme variant, stored in the theme settings.
TESSIK_APP_ENUM(ThemeMode, system, light, dark);
TESSIK_APP_ENUM(SchemeVariant, tonalSpot, fidelity, monochrome, neutral, vibrant, expressive,
                content, rainbow, fruitSalad);

// Enumerations of the app's logic and screens, used by identity only.

TESSIK_APP_ENUM(CoreStatus, connecting, connected, disconnected);
TESSIK_APP_ENUM(WindowsHelperServiceStatus, none, presence, running);
TESSIK_APP_ENUM(AuthorizeCode, none, success, error);
TESSIK_APP_ENUM(FunctionTag, updateConfig, updateStatus, updateGroups, changeProxy, applyProfile,
                savePreferences, updateDelay, updateLocalIp, autoLaunch, renderPause, handleWill,
                loadedProvider, logs);
TESSIK_APP_ENUM(PageLabel, dashboard, proxies, profile, resources, logs, more, plans);
TESSIK_APP_ENUM(NavigationItemMode, mobile, desktop, more);
TESSIK_APP_ENUM(ViewMode, mobile, laptop, desktop);
TESSIK_APP_ENUM(ProfileType, file, url);
TESSIK_APP_ENUM(TrafficUnit, B, KB, MB, GB, TB);
TESSIK_APP_ENUM(RuleAction, DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR,
                IP_CIDR6, IP_SUFFIX, IP_ASN, GEOIP, SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR,
                SRC_IP_SUFFIX, DST_PORT, SRC_PORT, IN_PORT, IN_TYPE, IN_USER, IN_NAME, PROCESS_PATH,
                PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX, UID, NETWORK, DSCP, RULE_SET,
                AND, OR, NOT, SUB_RULE, MATCH);
TESSIK_APP_ENUM(RuleTarget, DIRECT, REJECT, MATCH);
TESSIK_APP_ENUM(Language, yaml, javaScript, json);
TESSIK_APP_ENUM(QueryTag, proxies);
TESSIK_APP_ENUM(LoadingTag, proxies);
TESSIK_APP_ENUM(ChipType, action, delete_);
TESSIK_APP_ENUM(CommonCardType, plain, filled);
TESSIK_APP_ENUM(SheetType, page, bottomSheet, sideSheet);
TESSIK_APP_ENUM(TrayIconColor, default_, blue, green, red);
TESSIK_APP_ENUM(SupportPlatform, Windows);
TESSIK_APP_ENUM(CampusOperator, auto_, telecom, unicom, mobile);
TESSIK_APP_ENUM(ChatLoadingState, initial, loading, loaded, error);
TESSIK_APP_ENUM(LoadingState, initial, loading, loaded, error);
// The platform's brightness (light or dark).
TESSIK_APP_ENUM(Brightness, light, dark);
// The public DNS-over-HTTPS resolvers with a JSON interface that the TXT look-ups of the
// panel's configuration sources ask, in this order. (Declared without the leading "_" of a
// file-private name: such a name is reserved in C++.)
TESSIK_APP_ENUM(DnsProvider, aliDns, cloudflare);
// The categories of the plans page, offered in this order.
TESSIK_APP_ENUM(PlanFilter, all, periodic, onetime);
// The answers of the question asked when the user leaves an order's payment page: go on
// paying, give up the payment, the payment is done.
TESSIK_APP_ENUM(LeaveAction, cancel, leave, paid);
// A sliding transition: at rest, or moving between its two children.
TESSIK_APP_ENUM(CrossSlideState, idle, sliding);

struct Plan;

// The request path of the resolver's JSON interface ("/resolve", "/dns-query"); the host is a
// setting of the panel client.
std::string_view dnsProviderPath(DnsProvider provider);
// The message key of the category's segment ("all", "periodic", "oneTimePrice").
std::string_view planFilterTextKey(PlanFilter filter);
// Whether the plan is listed under the category: periodic with any of the six period prices,
// one-time with none of them but a one-time or reset price. A plan without any price is
// listed only under all.
bool planInFilter(const Plan& plan, PlanFilter filter);
// The message key of the button that gives the answer ("continuePayment", "cancelPayment",
// "paymentCompleted").
std::string_view leaveActionTextKey(LeaveAction action);
// A question dismissed without an answer (a tap outside) counts as going on paying.
inline LeaveAction leaveActionOrCancel(std::optional<LeaveAction> answer) {
  return answer.value_or(LeaveAction::cancel);
}

// The rule text that begins a rule line: the value name with "_" read as "-" ("IP-CIDR6").
std::string ruleActionText(RuleAction action);

// The group types as the core reports them ("Selector", ...), in order.
inline constexpr const auto& groupTypeNames = EnumTraits<GroupType>::names;
// A core type text to its `GroupType`; none for any other text ("Direct").
std::optional<GroupType> groupTypeFromName(std::string_view name);
// The engine configuration's group texts ("select", "url-test", ...), in `GroupType` order.
inline constexpr std::array<std::string_view, 5> groupTypeConfigTexts = {
    "select", "url-test", "fallback", "load-balance", "relay"};
// `GroupType.fromConfigText`: raises ReadError for any text outside the five.
GroupType groupTypeFromConfigText(std::string_view text);

}  // namespace tessik::app
