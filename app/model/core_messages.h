#pragma once

// The records of the action channel between the app and the core: arguments the app sends,
// the replies and pushed events it reads, and what it reads out of them.

#include "model/korvex_config.h"
#include "model/record.h"

namespace tessik::app {

struct Action {
  ActionMethod method = ActionMethod::message;
  Json data;
  std::string id;

  static constexpr std::string_view kRecordName = "Action";
  static constexpr auto fields() {
    return std::tuple{field("method", &Action::method).require(), field("data", &Action::data),
                      field("id", &Action::id).require()};
  }
};

// The answer to one action, or a message pushed by the core (empty id, method "message").
struct ActionResult {
  ActionMethod method = ActionMethod::message;
  Json data;
  std::optional<std::string> id;
  ResultType code = ResultType::success;  // a missing code reads as success

  static constexpr std::string_view kRecordName = "ActionResult";
  static constexpr auto fields() {
    return std::tuple{field("method", &ActionResult::method).require(),
                      field("data", &ActionResult::data), field("id", &ActionResult::id),
                      field("code", &ActionResult::code)};
  }
};

struct CoreEvent {
  CoreEventType type = CoreEventType::log;
  Json data;

  static constexpr std::string_view kRecordName = "CoreEvent";
  static constexpr auto fields() {
    return std::tuple{field("type", &CoreEvent::type).require(), field("data", &CoreEvent::data)};
  }
};

struct InitParams {
  std::string homeDir;
  Int version = 0;

  static constexpr std::string_view kRecordName = "InitParams";
  static constexpr auto fields() {
    return std::tuple{field("homeDir", &InitParams::homeDir).withKey("home-dir"),
                      field("version", &InitParams::version)};
  }
};

struct SetupParams {
  OrderedMap<std::string, std::string> selectedMap;
  std::string testUrl;

  static constexpr std::string_view kRecordName = "SetupParams";
  static constexpr auto fields() {
    return std::tuple{field("selectedMap", &SetupParams::selectedMap).withKey("selected-map"),
                      field("testUrl", &SetupParams::testUrl).withKey("test-url")};
  }
};

struct ChangeProxyParams {
  std::string groupName;
  std::string proxyName;

  static constexpr std::string_view kRecordName = "ChangeProxyParams";
  static constexpr auto fields() {
    return std::tuple{field("groupName", &ChangeProxyParams::groupName).withKey("group-name"),
                      field("proxyName", &ChangeProxyParams::proxyName).withKey("proxy-name")};
  }
};

struct UpdateGeoDataParams {
  std::string geoType;
  std::string geoName;

  static constexpr std::string_view kRecordName = "UpdateGeoDataParams";
  static constexpr auto fields() {
    return std::tuple{field("geoType", &UpdateGeoDataParams::geoType).withKey("geo-type"),
                      field("geoName", &UpdateGeoDataParams::geoName).withKey("geo-name")};
  }
};

// The live engine settings sent to a running core.
struct UpdateParams {
  Tun tun;
  Int mixedPort = 0;
  bool allowLan = false;
  FindProcessMode findProcessMode = FindProcessMode::always;
  Mode mode = Mode::rule;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = true;
  bool tcpConcurrent = true;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  bool unifiedDelay = true;

  // Each field from the same-named field of the overrides; the TUN settings through
  // `getRealTun`.
  static UpdateParams fromKorvexConfig(const KorvexConfig& config, RouteMode routeMode);

  static constexpr std::string_view kRecordName = "UpdateParams";
  static constexpr auto fields() {
    using R = UpdateParams;
    return std::tuple{
        field("tun", &R::tun),
        field("mixedPort", &R::mixedPort).withKey("mixed-port"),
        field("allowLan", &R::allowLan).withKey("allow-lan"),
        field("findProcessMode", &R::findProcessMode).withKey("find-process-mode"),
        field("mode", &R::mode),
        field("logLevel", &R::logLevel).withKey("log-level"),
        field("ipv6", &R::ipv6),
        field("tcpConcurrent", &R::tcpConcurrent).withKey("tcp-concurrent"),
        field("externalController", &R::externalController).withKey("external-controller"),
        field("unifiedDelay", &R::unifiedDelay).withKey("unified-delay")};
  }
};

struct Delay {
  std::string name;
  std::string url;
  std::optional<Int> value;  // milliseconds; -1 for a failed test

  static constexpr std::string_view kRecordName = "Delay";
  static constexpr auto fields() {
    return std::tuple{field("name", &Delay::name).require(), field("url", &Delay::url).require(),
                      field("value", &Delay::value)};
  }
};

// Usage of a subscription. Written and stored with lower-case keys; the core reports it with
// capitalised keys, and the reader takes either (see ExternalProvider).
struct SubscriptionInfo {
  Int upload = 0;
  Int download = 0;
  Int total = 0;
  Int expire = 0;  // epoch seconds, 0 when none

  static constexpr std::string_view kRecordName = "SubscriptionInfo";
  static constexpr auto fields() {
    return std::tuple{
        field("upload", &SubscriptionInfo::upload), field("download", &SubscriptionInfo::download),
        field("total", &SubscriptionInfo::total), field("expire", &SubscriptionInfo::expire)};
  }
};

// The value of a "subscription-userinfo" header; never fails (null: all 0).
SubscriptionInfo parseSubscriptionUserinfo(const std::optional<std::string>& header);

// "subscription-info" of a provider: the core writes "Upload"..., the app writes "upload"...;
// each key is read in either form so a provider the app wrote reads back with its usage.
struct SubscriptionInfoAnyForm {
  std::optional<SubscriptionInfo> read(const Json& j) const;
  Json write(const std::optional<SubscriptionInfo>& v) const { return writeValue(v); }
};

struct ExternalProvider {
  std::string name;
  std::string type;
  std::optional<std::string> path;
  Int count = 0;
  std::optional<SubscriptionInfo> subscriptionInfo;
  std::string vehicleType;
  DateTime updateAt;

  static constexpr std::string_view kRecordName = "ExternalProvider";
  static constexpr auto fields() {
    using R = ExternalProvider;
    return std::tuple{field("name", &R::name).require(),
                      field("type", &R::type).require(),
                      field("path", &R::path),
                      field("count", &R::count).require(),
                      field("subscriptionInfo", &R::subscriptionInfo)
                          .withKey("subscription-info")
                          .with(SubscriptionInfoAnyForm{}),
                      field("vehicleType", &R::vehicleType).withKey("vehicle-type").require(),
                      field("updateAt", &R::updateAt).withKey("update-at").require()};
  }
};

struct ProxiesData {
  OrderedMap<std::string, Json> proxies;
  std::vector<std::string> all;

  static constexpr std::string_view kRecordName = "ProxiesData";
  static constexpr auto fields() {
    return std::tuple{field("proxies", &ProxiesData::proxies).require(),
                      field("all", &ProxiesData::all).require()};
  }
};

struct Proxy {
  std::string name;
  std::string type;
  std::optional<std::string> now;

  static constexpr std::string_view kRecordName = "Proxy";
  static constexpr auto fields() {
    return std::tuple{field("name", &Proxy::name).require(), field("type", &Proxy::type).require(),
                      field("now", &Proxy::now)};
  }
};

struct Group {
  GroupType type = GroupType::Selector;
  std::vector<Proxy> all;
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  static constexpr std::string_view kRecordName = "Group";
  static constexpr auto fields() {
    return std::tuple{field("type", &Group::type).require(),
                      field("all", &Group::all),
                      field("now", &Group::now),
                      field("hidden", &Group::hidden),
                      field("testUrl", &Group::testUrl),
                      field("icon", &Group::icon),
                      field("name", &Group::name).require()};
  }
};

// The groups of a `getProxies` reply in the core's order; entries whose type is not a group
// type ("Direct", "Shadowsocks") are left out. The members the core names are resolved to their
// entries of the reply. Raises ReadError for a group that cannot be read.
std::vector<Group> groupsOf(const ProxiesData& data);

struct Metadata {
  Int uid = 0;
  std::string network;
  std::string sourceIP;
  std::string sourcePort;
  std::string destinationIP;
  std::string destinationPort;
  std::string host;
  std::optional<DnsMode> dnsMode;
  std::string process;
  std::string processPath;
  std::string remoteDestination;
  std::vector<std::string> sourceGeoIP;
  std::vector<std::string> destinationGeoIP;
  std::string destinationIPASN;
  std::string sourceIPASN;
  std::string specialRules;
  std::string specialProxy;

  static constexpr std::string_view kRecordName = "Metadata";
  static constexpr auto fields() {
    using R = Metadata;
    return std::tuple{field("uid", &R::uid),
                      field("network", &R::network),
                      field("sourceIP", &R::sourceIP),
                      field("sourcePort", &R::sourcePort),
                      field("destinationIP", &R::destinationIP),
                      field("destinationPort", &R::destinationPort),
                      field("host", &R::host),
                      field("dnsMode", &R::dnsMode),
                      field("process", &R::process),
                      field("processPath", &R::processPath),
                      field("remoteDestination", &R::remoteDestination),
                      field("sourceGeoIP", &R::sourceGeoIP),
                      field("destinationGeoIP", &R::destinationGeoIP),
                      field("destinationIPASN", &R::destinationIPASN),
                      field("sourceIPASN", &R::sourceIPASN),
                      field("specialRules", &R::specialRules),
                      field("specialProxy", &R::specialProxy)};
  }
};

struct TrackerInfo {
  std::string id;
  Int upload = 0;
  Int download = 0;
  DateTime start;
  Metadata metadata;
  std::vector<std::string> chains;
  std::string rule;
  std::string rulePayload;
  std::optional<Int> downloadSpeed;
  std::optional<Int> uploadSpeed;

  static constexpr std::string_view kRecordName = "TrackerInfo";
  static constexpr auto fields() {
    using R = TrackerInfo;
    return std::tuple{field("id", &R::id).require(),
                      field("upload", &R::upload),
                      field("download", &R::download),
                      field("start", &R::start).require(),
                      field("metadata", &R::metadata).require(),
                      field("chains", &R::chains).require(),
                      field("rule", &R::rule).require(),
                      field("rulePayload", &R::rulePayload).require(),
                      field("downloadSpeed", &R::downloadSpeed),
                      field("uploadSpeed", &R::uploadSpeed)};
  }
};

struct Log {
  LogLevel logLevel = LogLevel::info;
  std::string payload;
  std::string dateTime;  // local time the app read the line, "2024-05-01 08:30:05"

  // The line's time is the moment the app reads it, whatever the JSON says.
  static void afterRead(Log& log, const Json&);

  static constexpr std::string_view kRecordName = "Log";
  static constexpr auto fields() {
    return std::tuple{field("logLevel", &Log::logLevel).withKey("LogLevel"),
                      field("payload", &Log::payload).withKey("Payload"),
                      field("dateTime", &Log::dateTime)};
  }
};

struct Traffic {
  Num up;
  Num down;

  static constexpr std::string_view kRecordName = "Traffic";
  static constexpr auto fields() {
    return std::tuple{field("up", &Traffic::up), field("down", &Traffic::down)};
  }
};

}  // namespace tessik::app
