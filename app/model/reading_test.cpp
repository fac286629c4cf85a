// How documents read into records: defaults, lenient parts and exact errors, one row each.
#include <gtest/gtest.h>

#include "model/core_messages.h"
#include "model/profile.h"
#include "model/settings.h"

namespace tessik::app {
namespace {

Config loadConfig(const std::string& text) {
  const Json doc = Json::parse(text);
  return Config::load(&doc);
}

template <Record R>
R read(const std::string& text) {
  return fromJson<R>(Json::parse(text));
}

// The bare reason of a failed reading, or "" when it read.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const ReadError& e) {
    return e.message();
  }
  return "";
}

struct Row {
  const char* name;
  std::function<void()> check;
};

TEST(Reading, Table) {
  const std::vector<Row> rows = {
      {"empty document is the default document", [] { EXPECT_EQ(loadConfig("{}"), Config{}); }},
      {"no stored document is the default document",
       [] { EXPECT_EQ(Config::load(nullptr), Config{}); }},
      {"null app settings are the defaults",
       [] {
         EXPECT_EQ(loadConfig(R"({"appSettingProps":null})").appSettingProps, AppSettingProps{});
       }},
      {"null and absent WebDAV settings are none",
       [] {
         EXPECT_FALSE(loadConfig(R"({"davProps":null})").davProps);
         EXPECT_FALSE(loadConfig("{}").davProps);
       }},
      {"developer mode on: three switches off",
       [] {
         const auto c = loadConfig(
             R"({"appSettingProps":{"developerMode":true,"openLogs":true},
                 "patchKorvexConfig":{"external-controller":"127.0.0.1:9090"}})");
         EXPECT_FALSE(c.appSettingProps.developerMode);
         EXPECT_FALSE(c.appSettingProps.openLogs);
         EXPECT_EQ(c.patchKorvexConfig.externalController, ExternalControllerStatus::close);
       }},
      {"external controller open alone: closed on load",
       [] {
         const auto c =
             loadConfig(R"({"patchKorvexConfig":{"external-controller":"127.0.0.1:9090"}})");
         EXPECT_EQ(c.patchKorvexConfig.externalController, ExternalControllerStatus::close);
         // Read by itself (not loaded), the overrides keep it open.
         EXPECT_EQ(
             read<KorvexConfig>(R"({"external-controller":"127.0.0.1:9090"})").externalController,
             ExternalControllerStatus::open);
       }},
      {"a card outside the enumeration: the default five cards",
       [] {
         EXPECT_EQ(loadConfig(R"({"appSettingProps":{"dashboardWidgets":["tunButton","map"]}})")
                       .appSettingProps.dashboardWidgets,
                   defaultDashboardWidgets());
       }},
      {"no cards stay no cards",
       [] {
         EXPECT_TRUE(loadConfig(R"({"appSettingProps":{"dashboardWidgets":[]}})")
                         .appSettingProps.dashboardWidgets.empty());
       }},
      {"cards not a list fail the document",
       [] {
         EXPECT_EQ(errorOf([] { loadConfig(R"({"appSettingProps":{"dashboardWidgets":"x"}})"); }),
                   "expected a list, found a text");
       }},
      {"bad theme mode: the default theme with primary 0xFF1976D2",
       [] {
         const auto c = loadConfig(R"({"themeProps":{"themeMode":"sepia","pureBlack":true}})");
         EXPECT_EQ(c.themeProps, defaultThemeProps());
         EXPECT_EQ(c.themeProps.primaryColor, 0xFF1976D2);
       }},
      {"empty theme: no primary colour",
       [] {
         const auto c = loadConfig(R"({"themeProps":{}})");
         EXPECT_EQ(c.themeProps.primaryColor, std::nullopt);
         EXPECT_EQ(c.themeProps.primaryColors.size(), 7u);
       }},
      {"no theme: the default theme",
       [] { EXPECT_EQ(loadConfig("{}").themeProps.primaryColor, 0xFF1976D2); }},
      {"a theme that is not an object fails the document",
       [] {
         EXPECT_EQ(errorOf([] { loadConfig(R"({"themeProps":5})"); }),
                   "expected a map, found a number");
       }},
      {"unknown restore strategy fails the document",
       [] {
         EXPECT_EQ(
             errorOf([] { loadConfig(R"({"appSettingProps":{"restoreStrategy":"merge"}})"); }),
             "`merge` is not one of the supported values: compatible, override");
       }},
      {"integers truncate, window defaults",
       [] {
         const auto c = loadConfig(R"({"networkProps":{"proxyGuardDuration":12.7},
                                       "windowProps":{}})");
         EXPECT_EQ(c.networkProps.proxyGuardDuration, 12);
         EXPECT_EQ(c.windowProps, WindowProps{});
         EXPECT_FALSE(c.windowProps.top);
       }},
      {"null test address is the default",
       [] {
         EXPECT_EQ(loadConfig(R"({"appSettingProps":{"testUrl":null}})").appSettingProps.testUrl,
                   AppSettingProps::defaultTestUrl());
       }},
      {"wrong kind fails the document",
       [] {
         EXPECT_EQ(errorOf([] { loadConfig(R"({"overrideDns":"yes"})"); }),
                   "expected a boolean, found a text");
       }},
      {"an old WebDAV password is read",
       [] {
         const auto c =
             loadConfig(R"({"davProps":{"uri":"https://d.test/","user":"u","password":"pw"}})");
         EXPECT_EQ(c.davProps->password, "pw");
         EXPECT_EQ(c.davProps->fileName, "backup.zip");
         EXPECT_EQ(toJson(*c.davProps).dump(),
                   R"({"uri":"https://d.test/","user":"u","fileName":"backup.zip"})");
       }},
      {"WebDAV without user fails",
       [] {
         EXPECT_EQ(errorOf([] { loadConfig(R"({"davProps":{"uri":"https://d.test/"}})"); }),
                   kRequiredMissing);
       }},
      {"empty overrides are the defaults",
       [] {
         const auto k = read<KorvexConfig>("{}");
         EXPECT_EQ(k, KorvexConfig{});
         EXPECT_EQ(k.mixedPort, 7892);
         EXPECT_EQ(k.logLevel, LogLevel::error);
         EXPECT_EQ(k.findProcessMode, FindProcessMode::always);
         EXPECT_EQ(toJson(k)["external-controller"], "");
       }},
      {"find-process-mode strict reads as always",
       [] {
         EXPECT_EQ(read<KorvexConfig>(R"({"find-process-mode":"strict"})").findProcessMode,
                   FindProcessMode::always);
       }},
      {"mode script fails",
       [] {
         EXPECT_EQ(errorOf([] { read<KorvexConfig>(R"({"mode":"script"})"); }),
                   "`script` is not one of the supported values: rule, global, direct");
       }},
      {"unknown log level fails",
       [] {
         EXPECT_EQ(errorOf([] { read<KorvexConfig>(R"({"log-level":"verbose"})"); }),
                   "`verbose` is not one of the supported values: debug, info, warning, error, "
                   "silent");
       }},
      {"bad stack: the whole default Tun",
       [] {
         EXPECT_EQ(read<KorvexConfig>(R"({"tun":{"enable":true,"stack":"lwip"}})").tun, Tun{});
       }},
      {"a number among the nameservers: the whole default Dns",
       [] {
         EXPECT_EQ(read<KorvexConfig>(R"({"dns":{"listen":"x","nameserver":[5]}})").dns, Dns{});
         EXPECT_EQ(read<KorvexConfig>(R"({"dns":{"enable":"yes"}})").dns, Dns{});
         EXPECT_EQ(read<KorvexConfig>(R"({"dns":{}})").dns, Dns{});
       }},
      {"dns not a map fails",
       [] {
         EXPECT_EQ(errorOf([] { read<KorvexConfig>(R"({"dns":5})"); }),
                   "expected a map, found a number");
       }},
      {"group types in the engine's texts",
       [] {
         const auto k = read<KorvexConfig>(R"({"proxy-groups":[{"name":"P","type":"select"}]})");
         EXPECT_EQ(k.proxyGroups.at(0).type, GroupType::Selector);
         EXPECT_EQ(toJson(k)["proxy-groups"][0]["type"], "select");
         EXPECT_EQ(errorOf([] {
                     read<KorvexConfig>(R"({"proxy-groups":[{"name":"P","type":"Selector"}]})");
                   }),
                   "`Selector` is not one of the supported values: select, url-test, fallback, "
                   "load-balance, relay");
         EXPECT_EQ(errorOf([] { read<KorvexConfig>(R"({"proxy-groups":[{"name":"P"}]})"); }),
                   "A value must be provided. Supported values: select, url-test, fallback, "
                   "load-balance, relay");
       }},
      {"ports truncate",
       [] { EXPECT_EQ(read<KorvexConfig>(R"({"mixed-port":7890.9})").mixedPort, 7890); }},
      {"unknown external controller, non-text hosts and rules fail",
       [] {
         EXPECT_NE(errorOf([] { read<KorvexConfig>(R"({"external-controller":"0.0.0.0:9090"})"); }),
                   "");
         EXPECT_EQ(errorOf([] { read<KorvexConfig>(R"({"hosts":{"a":1}})"); }),
                   "expected a text, found a number");
         EXPECT_EQ(errorOf([] { read<KorvexConfig>(R"({"rule":[1]})"); }),
                   "expected a text, found a number");
       }},
      {"the error names the path to the value",
       [] {
         try {
           loadConfig(R"({"patchKorvexConfig":{"proxy-groups":[{"name":"a","type":"select"},
                                                                {"name":"b","type":"x"}]}})");
           ADD_FAILURE();
         } catch (const ReadError& e) {
           EXPECT_EQ(e.path(), "patchKorvexConfig.proxy-groups[1].type");
         }
       }},
      {"a reply without code is a success; code 1 and unknown methods fail",
       [] {
         const auto r = read<ActionResult>(R"({"method":"getProxies","data":{},"id":"x"})");
         EXPECT_EQ(r.code, ResultType::success);
         EXPECT_EQ(read<ActionResult>(R"({"method":"crash","code":-1})").code, ResultType::error);
         EXPECT_EQ(errorOf([] { read<ActionResult>(R"({"method":"getProxies","code":1})"); }),
                   "`1` is not one of the supported values: 0, -1");
         EXPECT_EQ(errorOf([] { read<ActionResult>(R"({"method":"launch"})"); }).substr(0, 51),
                   "`launch` is not one of the supported values: messag");
         EXPECT_EQ(errorOf([] { read<ActionResult>(R"({"id":"x"})"); }).substr(0, 59),
                   "A value must be provided. Supported values: message, initKo");
       }},
      {"crash events read, events without type fail",
       [] {
         EXPECT_EQ(read<CoreEvent>(R"({"type":"crash"})").type, CoreEventType::crash);
         EXPECT_EQ(errorOf([] { read<CoreEvent>(R"({"data":1})"); }),
                   "A value must be provided. Supported values: log, delay, request, loaded, "
                   "crash");
       }},
      {"provider usage in the core's form, written in the app's",
       [] {
         const auto p = read<ExternalProvider>(
             R"({"name":"p","type":"Proxy","count":2.5,"vehicle-type":"HTTP",
                 "update-at":"2024-05-01T08:30:00Z",
                 "subscription-info":{"Upload":1,"Download":2,"Total":3,"Expire":4}})");
         EXPECT_EQ(p.subscriptionInfo, (SubscriptionInfo{1, 2, 3, 4}));
         EXPECT_EQ(p.count, 2);
         EXPECT_EQ(toJson(p)["subscription-info"].dump(),
                   R"({"upload":1,"download":2,"total":3,"expire":4})");
         // Written by the app, read back with its usage.
         EXPECT_EQ(read<ExternalProvider>(toJson(p).dump()), p);
       }},
      {"metadata defaults and DNS mode",
       [] {
         const auto m = read<Metadata>("{}");
         EXPECT_EQ(m, Metadata{});
         EXPECT_FALSE(m.dnsMode);
         EXPECT_EQ(read<Metadata>(R"({"dnsMode":"fake-ip"})").dnsMode, DnsMode::fakeIp);
         EXPECT_NE(errorOf([] { read<Metadata>(R"({"dnsMode":"fake"})"); }), "");
       }},
      {"delay values truncate, none stays none",
       [] {
         EXPECT_EQ(read<Delay>(R"({"name":"a","url":"u","value":12.7})").value, 12);
         EXPECT_EQ(read<Delay>(R"({"name":"a","url":"u"})").value, std::nullopt);
       }},
      {"traffic keeps fractions, texts fail",
       [] {
         const auto t = read<Traffic>(R"({"up":1.5})");
         EXPECT_EQ(toText(t), "Traffic(up: 1.5, down: 0)");
         EXPECT_EQ(read<Traffic>("{}"), Traffic{});
         EXPECT_EQ(errorOf([] { read<Traffic>(R"({"up":"3"})"); }),
                   "expected a number, found a text");
       }},
      {"profile with id and interval only",
       [] {
         const auto p = read<Profile>(R"({"id":7.9,"autoUpdateDuration":86400000000,
                                          "overwriteType":null,"unfoldSet":["a","b","a"]})");
         EXPECT_EQ(p.id, 7);
         EXPECT_EQ(p.label, "");
         EXPECT_TRUE(p.autoUpdate);
         EXPECT_EQ(p.autoUpdateDuration, std::chrono::hours(24));
         EXPECT_EQ(p.overwriteType, OverwriteType::standard);
         EXPECT_EQ(p.unfoldSet.size(), 2u);
         EXPECT_EQ(toJson(p)["unfoldSet"].dump(), R"(["a","b"])");
         EXPECT_FALSE(p.subscriptionInfo);
         EXPECT_EQ(errorOf([] { read<Profile>(R"({"id":1})"); }), kRequiredMissing);
         EXPECT_NE(errorOf([] {
                     read<Profile>(R"({"id":1,"autoUpdateDuration":1,
                                                  "selectedMap":{"g":1}})");
                   }),
                   "");
       }},
      {"rule without order, rule without value",
       [] {
         EXPECT_EQ(read<Rule>(R"({"id":1,"value":"MATCH,DIRECT"})").order, std::nullopt);
         EXPECT_EQ(errorOf([] { read<Rule>(R"({"id":1})"); }), kRequiredMissing);
       }},
      {"groups that are not group types are left out",
       [] {
         const auto data = read<ProxiesData>(
             R"({"proxies":{"DIRECT":{"type":"Direct","name":"DIRECT"},
                             "G":{"type":"Fallback","name":"G"}},"all":["DIRECT","G"]})");
         const auto groups = groupsOf(data);
         ASSERT_EQ(groups.size(), 1u);
         EXPECT_EQ(groups[0].icon, "");
         EXPECT_TRUE(groups[0].all.empty());
       }},
      {"log lines take the time they are read",
       [] {
         const auto log = read<Log>(R"({"Payload":"x","dateTime":"ignored"})");
         EXPECT_EQ(log.logLevel, LogLevel::info);
         EXPECT_EQ(log.dateTime.size(), 19u);
         EXPECT_EQ(log.dateTime[10], ' ');
       }},
      {"subscription-userinfo headers",
       [] {
         EXPECT_EQ(
             parseSubscriptionUserinfo("upload=10; download=20; total=100; expire=1700000000;"),
             (SubscriptionInfo{10, 20, 100, 1700000000}));
         EXPECT_EQ(parseSubscriptionUserinfo("upload=x; total=100"),
                   (SubscriptionInfo{0, 0, 100, 0}));
         EXPECT_EQ(parseSubscriptionUserinfo(std::nullopt), SubscriptionInfo{});
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.check();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised " << e.what();
    }
  }
}

}  // namespace
}  // namespace tessik::app
