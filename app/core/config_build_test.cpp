// The engine configuration the app writes: protection (read back by openssl and base64), YAML
// (read back by python3's YAML reader), the atomic 0600 write, the generated keys and the chain
// proxy injection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QTimer>
#include <filesystem>

#include "core/config_file.h"
#include "core/debouncer.h"
#include "core/engine_keys.h"
#include "core/landing_proxy.h"
#include "core/override_script.h"
#include "model/credential_store.h"
#include "model/preferences.h"
#include "model/qt_post.h"
#include "tessik/config_protection.h"
#include "testing/config_readback.h"
#include "testing/test_util.h"

namespace tessik::app {
namespace {

using testing::decryptWithOpenssl;
using testing::runTool;
using testing::sortedJson;
using testing::TempDir;
using testing::yamlAsJson;

TEST(ConfigProtection, OpensslReadsTheFirstFormBack) {
  const std::string yaml = "proxies:\n- name: \"香港 01\"\n  port: 443\n";
  const std::string stored = protectConfigText(yaml);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(decryptWithOpenssl(stored), yaml);
  EXPECT_EQ(protectConfigText(""), "");
}

TEST(ConfigProtection, PaddingAndSubstitution) {
  // 12 bytes of text make a 16-byte inner text: a whole block of padding follows.
  const std::string text = "abcdefghijkl";
  const auto cipher = QByteArray::fromBase64(QByteArray::fromStdString(encryptConfigText(text)));
  EXPECT_EQ(cipher.size(), 32);
  const std::string b64 = "QUJD+/==";
  const std::string swapped = substituteBase64Alphabet(b64);
  ASSERT_EQ(swapped.size(), b64.size());
  EXPECT_EQ(swapped.substr(6), "==");
  EXPECT_EQ(swapped[4], config_protection::kSubstitutionTable[62]);
}

TEST(ConfigYaml, TrickyTextsAndNumbersReadBackAsTheyWere) {
  Json doc = Json::parse(R"({
    "mixed-port": 7890, "float-port": 1080.0, "ratio": 0.25, "flag": true, "none": null,
    "texts": ["1080", "yes", "no", "on", "~", "1e5", "", ": ", "a: b", "#x", "- x", "null",
              "0x1F", "2001:db8::1", "true", "香港 01 → Home", "line\u2028sep", "tab\there",
              "quote\"s", "back\\slash", " lead", "trail ", "@at", "*star", "!bang", "%pc",
              "{x}", "[y]", "multi\nline", "Y", "N", ".inf", "DIRECT"],
    "1080": "key", "yes": {}, "empty-list": []
  })");
  const std::string yaml = encodeYaml(doc);
  EXPECT_EQ(yaml.back(), '\n');
  Json expected = doc;
  expected["float-port"] = 1080;
  EXPECT_EQ(yamlAsJson(yaml), sortedJson(expected)) << yaml;
  EXPECT_NE(yaml.find("float-port: 1080\n"), std::string::npos) << yaml;
}

TEST(ConfigFile, WriteIsAtomicPrivateAndReplacesWholly) {
  TempDir dir;
  const std::string path = dir.file("a/b/config.yaml");
  writeStringCreating(path, std::string(5000, 'x'));
  writeStringCreating(path, "short");
  EXPECT_EQ(testing::readFileText(path), "short");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.file("a/b"))) files += e.exists();
  EXPECT_EQ(files, 1);  // no temporary file left behind
  EXPECT_THROW(writeStringCreating("/proc/version/x", "y"), std::exception);
}

// ---- generated keys ------------------------------------------------------------------------

MakeRealProfileState baseState(Json raw) {
  MakeRealProfileState s;
  s.profilesPath = "/home/u/profiles";
  s.profileId = 7;
  s.rawConfig = std::move(raw);
  s.defaultUA = defaultSubscriptionUserAgent("1.2.3");
  return s;
}

std::vector<Rule> rules(std::initializer_list<const char*> texts) {
  std::vector<Rule> out;
  Int id = 1;
  for (auto* t : texts) out.push_back(Rule{id++, t, {}});
  return out;
}

TEST(EngineKeys, RulesGoFirstAndMatchFollowsTheProfilesFinalTarget) {
  struct Case {
    const char* name;
    std::vector<Rule> added;
    Json profileRules;
    Json expected;
  } cases[] = {
      {"match target follows the last non-empty MATCH",
       rules({"DOMAIN-SUFFIX,a.test,match", "DOMAIN,b.test,DIRECT"}),
       Json::parse(R"(["DOMAIN,x.test,REJECT","MATCH,Proxy","MATCH,"])"),
       Json::parse(
           R"(["DOMAIN-SUFFIX,a.test,Proxy","DOMAIN,b.test,DIRECT","DOMAIN,x.test,REJECT","MATCH,Proxy","MATCH,"])")},
      {"no MATCH in the profile: unchanged", rules({"DOMAIN,a.test,MATCH"}),
       Json::parse(R"(["DOMAIN,x.test,DIRECT"])"),
       Json::parse(R"(["DOMAIN,a.test,MATCH","DOMAIN,x.test,DIRECT"])")},
      {"no added rules: profile's rules as they are",
       {},
       Json::parse(R"(["MATCH,PROXY"])"),
       Json::parse(R"(["MATCH,PROXY"])")},
      {"options written back", rules({"IP-CIDR,10.0.0.0/8,Match,no-resolve"}),
       Json::parse(R"(["MATCH,P"])"),
       Json::parse(R"(["IP-CIDR,10.0.0.0/8,P,no-resolve","MATCH,P"])")},
  };
  for (const auto& c : cases) {
    auto s = baseState(Json{{"rules", c.profileRules}, {"mode", "global"}});
    s.addedRules = c.added;
    const Json out = writeCoreConfigKeys(s);
    EXPECT_EQ(out["rules"], c.expected) << c.name;
    EXPECT_EQ(out.begin().key(), "mode") << c.name;
    EXPECT_EQ((--out.end()).key(), "rules") << c.name;
  }
}

TEST(EngineKeys, UserSettingsOverwriteTheProfile) {
  Json raw = Json::parse(R"({
    "port": 1, "tun": {"enable": true, "mtu": 9000},
    "sniffer": {"sniff": {"HTTP": {"ports": [80, "8080-8090"]}, "TLS": {"ports": "443"}}},
    "proxy-providers": {"p1": {"type": "http", "url": "https://u.test/p", "path": "./x"},
                        "p2": {"type": "file", "path": "./keep"}},
    "rule-providers": {"r1": {"type": "http", "url": "https://u.test/r"}},
    "hosts": {"keep.test": "1.1.1.1", "both.test": "2.2.2.2"},
    "dns": {"enable": true, "nameserver": ["1.1.1.1"]}
  })");
  auto s = baseState(raw);
  s.realPatchConfig.externalController = ExternalControllerStatus::open;
  s.realPatchConfig.hosts.insertOrAssign("both.test", "3.3.3.3, 4.4.4.4");
  s.realPatchConfig.hosts.insertOrAssign("one.test", "5.5.5.5,");
  s.realPatchConfig.tun = s.realPatchConfig.tun.getRealTun(RouteMode::config);
  s.appendSystemDns = true;
  Json out = writeCoreConfigKeys(s);
  EXPECT_EQ(out["external-controller"], "127.0.0.1:9090");
  EXPECT_EQ(out["external-ui"], "");
  EXPECT_EQ(out["interface-name"], "");
  EXPECT_EQ(out["port"], 0);
  EXPECT_EQ(out["mixed-port"], 7892);
  EXPECT_EQ(out["tun"]["mtu"], 9000);
  EXPECT_EQ(out["tun"]["enable"], false);
  EXPECT_EQ(out["tun"]["auto-route"], true);
  EXPECT_EQ(out["tun"]["route-address"], Json::array());
  EXPECT_EQ(out["sniffer"]["sniff"]["HTTP"]["ports"], Json::parse(R"(["80","8080-8090"])"));
  EXPECT_EQ(out["sniffer"]["sniff"]["TLS"]["ports"], "443");
  EXPECT_EQ(out["proxy-providers"]["p1"]["path"],
            "/home/u/profiles/providers/7/proxies/" +
                QCryptographicHash::hash("https://u.test/p", QCryptographicHash::Md5)
                    .toHex()
                    .toStdString());
  EXPECT_EQ(out["proxy-providers"]["p2"]["path"], "./keep");
  EXPECT_NE(out["rule-providers"]["r1"]["path"].get<std::string>().find("/providers/7/rules/"),
            std::string::npos);
  EXPECT_EQ(out["profile"]["store-selected"], false);
  EXPECT_EQ(out["global-ua"], "Ostrel/v1.2.3 quillor Platform/windows");
  EXPECT_EQ(out["hosts"]["keep.test"], "1.1.1.1");
  EXPECT_EQ(out["hosts"]["both.test"], Json::parse(R"(["3.3.3.3","4.4.4.4"])"));
  EXPECT_EQ(out["hosts"]["one.test"], "5.5.5.5,");
  // The profile's own DNS stays, gaining the system resolver once.
  EXPECT_EQ(out["dns"]["nameserver"], Json::parse(R"(["1.1.1.1","system://"])"));
  EXPECT_EQ(out["geox-url"]["mmdb"], s.realPatchConfig.geoXUrl.mmdb);
}

TEST(EngineKeys, DisabledProfileDnsGetsTheAppsWithTheSystemResolver) {
  auto s = baseState(Json{{"dns", Json{{"enable", false}}}});
  s.realPatchConfig.dns.nameserver = {"system://"};
  s.realPatchConfig.dns.nameserverPolicy = {{"+.a.test", "1.1.1.1;2.2.2.2"}, {"b.test", "3.3.3.3"}};
  Json out = writeCoreConfigKeys(s);
  EXPECT_EQ(out["dns"]["nameserver"], Json::parse(R"(["system://","system://"])"));
  EXPECT_EQ(out["dns"]["nameserver-policy"]["+.a.test"], Json::parse(R"(["1.1.1.1","2.2.2.2"])"));
  EXPECT_EQ(out["dns"]["nameserver-policy"]["b.test"], "3.3.3.3");
  EXPECT_EQ(out["dns"]["enhanced-mode"], "fake-ip");
  // A profile without the maps gets them; "rules" is always there and last.
  Json bare = writeCoreConfigKeys(baseState(Json::object()));
  for (const char* key : {"tun", "profile", "hosts", "dns"}) EXPECT_TRUE(bare[key].is_object());
  EXPECT_EQ((--bare.end()).key(), "rules");
}

// The DNS server names its own listen address: without allow-lan, one on every interface is
// held to loopback like the profile's other listeners, whichever DNS section is written.
TEST(EngineKeys, DnsListenerOnAllInterfacesStaysOnLoopbackWithoutAllowLan) {
  const struct {
    const char* name;
    Json profileDns;  // null: none in the profile (the app's, listen "0.0.0.0:1053")
    bool allowLan;
    const char* listen;
  } cases[] = {
      {"the app's default", nullptr, false, "127.0.0.1:1053"},
      {"the app's default with allow-lan", nullptr, true, "0.0.0.0:1053"},
      {"the profile's own, all interfaces", Json{{"enable", true}, {"listen", "0.0.0.0:53"}}, false,
       "127.0.0.1:53"},
      {"no host", Json{{"enable", true}, {"listen", ":5353"}}, false, "127.0.0.1:5353"},
      {"IPv6 any", Json{{"enable", true}, {"listen", "[::]:5353"}}, false, "127.0.0.1:5353"},
      {"a given address stays", Json{{"enable", true}, {"listen", "127.0.0.2:53"}}, false,
       "127.0.0.2:53"},
      {"the profile's own with allow-lan", Json{{"enable", true}, {"listen", "0.0.0.0:53"}}, true,
       "0.0.0.0:53"},
  };
  for (const auto& c : cases) {
    auto s = baseState(c.profileDns.is_null() ? Json::object() : Json{{"dns", c.profileDns}});
    s.realPatchConfig.allowLan = c.allowLan;
    const Json out = writeCoreConfigKeys(s);
    EXPECT_EQ(out["dns"]["listen"], c.listen) << c.name;
    EXPECT_EQ(out["allow-lan"], c.allowLan) << c.name;
  }
}

// A script that never ends is stopped at the limit with a message that says so; the next run,
// in a fresh runtime, works.
TEST(OverrideScript, AnEndlessScriptIsStoppedAtItsLimit) {
  ScriptRuntime scripts(300);
  const Json config = {{"rules", Json::array({"MATCH,DIRECT"})}};
  try {
    scripts.runOverrideScript("const main = (c) => { while (true) {} };", config);
    ADD_FAILURE() << "the endless script returned";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "the override script ran longer than 0.3 s and was stopped");
  }
  const Json out = scripts.runOverrideScript(
      "const main = (c) => { c.rules.unshift('DOMAIN,a.test,REJECT'); return c; };", config);
  EXPECT_EQ(out["rules"], Json::array({"DOMAIN,a.test,REJECT", "MATCH,DIRECT"}));
}

// An evaluation runs on the runtime's own thread: while an endless script runs to its limit
// the event loop goes on (a timer fires), and the runs finish in the order they were asked.
TEST(OverrideScript, AnEndlessScriptLeavesTheEventLoopTurning) {
  ScriptRuntime scripts(1500);
  const Json config = {{"rules", Json::array({"MATCH,DIRECT"})}};
  auto endless = scripts.run("const main = (c) => { while (true) {} };", config);
  auto next = scripts.run("const main = (c) => { c.mode = 'rule'; return c; };", config);
  bool ticked = false;
  QTimer::singleShot(50, [&] { ticked = true; });
  ASSERT_TRUE(testing::waitFor([&] { return ticked; }));
  EXPECT_FALSE(endless.ready());
  ASSERT_TRUE(testing::waitFor([&] { return next.ready(); }));
  ASSERT_TRUE(endless.ready());
  EXPECT_TRUE(endless.failed());
  try {
    endless.get();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "the override script ran longer than 1.5 s and was stopped");
  }
  EXPECT_EQ(next.get()["mode"], "rule");
  EXPECT_EQ(scripts.runtimesCreated(), 2);
}

TEST(RuleText, ParseAndWriteBack) {
  struct Case {
    const char* text;
    RuleAction action;
    const char* written;
  } cases[] = {
      {"DOMAIN-SUFFIX,a.test,Proxy", RuleAction::DOMAIN_SUFFIX, "DOMAIN-SUFFIX,a.test,Proxy"},
      {"IP-CIDR,1.0.0.0/8,DIRECT,no-resolve,src", RuleAction::IP_CIDR,
       "IP-CIDR,1.0.0.0/8,DIRECT,src,no-resolve"},
      {"RULE-SET,ads,REJECT", RuleAction::RULE_SET, "RULE-SET,ads,REJECT"},
      {"MATCH,Proxy", RuleAction::MATCH, "MATCH,Proxy"},
      {"DOMAIN,x.test,no-resolve,A", RuleAction::DOMAIN, "DOMAIN,x.test,A"},
  };
  for (const auto& c : cases) {
    auto p = parseRule(c.text);
    EXPECT_EQ(p.ruleAction, c.action) << c.text;
    EXPECT_EQ(toRuleText(p), c.written) << c.text;
  }
  EXPECT_EQ(parseRule("RULE-SET,ads,REJECT").ruleProvider, "ads");
  EXPECT_EQ(parseRule("SUB-RULE,(NETWORK,tcp),sub").subRule, "sub");
}

// ---- chain proxy ---------------------------------------------------------------------------

const char* kTwoProxies = R"({
  "proxies": [{"name": "A", "type": "ss"}, {"name": "B", "type": "ss"}, {"type": "nameless"}],
  "proxy-groups": [{"name": "sel", "type": "select", "proxies": ["A", "B", "DIRECT", "other"]},
                   {"name": "global", "type": "select", "proxies": ["sel", "REJECT", "A"]}]
})";

TEST(LandingProxy, InjectionCases) {
  const Json profile = Json::parse(kTwoProxies);
  auto doc = [](const char* items, const char* active = "\"h\"") {
    return std::string(R"({"activeId":)") + active + R"(,"items":)" + items + "}";
  };
  // Nothing injected.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional(doc(R"([{"id":"h","ip":"1.2.3.4"}])", "\"\"")),
        std::optional(doc(R"([{"id":"x","ip":"1.2.3.4"}])")),
        std::optional(doc(R"([{"id":"h","ip":""}])"))}) {
    EXPECT_EQ(injectLandingProxyWith(profile, stored, std::nullopt), profile);
  }
  const Json out = injectLandingProxyWith(
      profile, doc(R"([{"id":"h","label":"Home","ip":"9.9.9.9","port":8080.9,"protocol":"http"}])"),
      LandingProxyCredentials{"user", ""});
  const Json& proxies = out["proxies"];
  ASSERT_EQ(proxies.size(), 5u);
  EXPECT_EQ(
      dumpJson(proxies[3]),
      R"({"name":"A → Home","type":"http","server":"9.9.9.9","port":8080,"dialer-proxy":"A","username":"user"})");
  EXPECT_EQ(out["proxy-groups"][0]["proxies"],
            Json::parse(R"(["A → Home","B → Home","DIRECT","other"])"));
  EXPECT_EQ(out["proxy-groups"][1]["proxies"],
            Json::parse(R"(["A → Home","B → Home","DIRECT","REJECT"])"));
  EXPECT_EQ(out["proxy-groups"].size(), 2u);

  // No groups: a GLOBAL select group; empty label and a port text that is no integer.
  const Json bare =
      injectLandingProxyWith(Json{{"proxies", Json::parse(R"([{"name":"A"}])")}},
                             doc(R"([{"id":"h","ip":"h.test","port":"80x"}])"), std::nullopt);
  EXPECT_EQ(bare["proxies"][1]["name"], "A → 落地代理");
  EXPECT_EQ(bare["proxies"][1]["port"], 1080);
  EXPECT_EQ(bare["proxies"][1]["type"], "socks5");
  EXPECT_EQ(dumpJson(bare["proxy-groups"]),
            R"([{"name":"GLOBAL","type":"select","proxies":["A → 落地代理","DIRECT"]}])");

  for (const char* bad : {"not json", R"({"activeId": 5})", R"({"activeId":"h","items":{}})"}) {
    EXPECT_THROW(injectLandingProxyWith(profile, std::string(bad), std::nullopt), std::exception)
        << bad;
  }
}

TEST(LandingProxy, OldCredentialsMoveToTheCredentialStore) {
  TempDir dir;
  Preferences prefs(dir.file("prefs.json"), eventLoopPost());
  MemoryCredentialStore store;
  prefs.setString(kLandingProxyKey,
                  R"({"activeId":"h","items":[{"id":"h","label":"Home","ip":"1.2.3.4","port":1081,)"
                  R"("username":"u","password":"p","protocol":"socks5"}]})");
  auto loaded = loadLandingProxySettings(prefs, store);
  ASSERT_TRUE(testing::waitFor([&] { return loaded.ready(); }));
  const auto& s = loaded.get();
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].username, "u");
  EXPECT_EQ(s.items[0].password, "p");
  EXPECT_EQ(s.items[0].port, 1081);
  const std::string now = *prefs.getString(kLandingProxyKey);
  EXPECT_EQ(now.find("\"p\""), std::string::npos) << now;
  EXPECT_EQ(now.find("username"), std::string::npos) << now;
  EXPECT_TRUE(store.entries().count(landingCredentialKey("h")));

  // The injection finds them in the store.
  auto injected =
      injectLandingProxy(Json{{"proxies", Json::parse(R"([{"name":"A"}])")}}, prefs, store);
  ASSERT_TRUE(testing::waitFor([&] { return injected.ready(); }));
  EXPECT_EQ(injected.get()["proxies"][1]["password"], "p");

  // A port that is not an integer makes the strict reading give empty settings.
  prefs.setString(kLandingProxyKey,
                  R"({"activeId":"h","items":[{"id":"h","ip":"x","port":8080.9}]})");
  auto strict = loadLandingProxySettings(prefs, store);
  ASSERT_TRUE(testing::waitFor([&] { return strict.ready(); }));
  EXPECT_TRUE(strict.get().items.empty());

  // Saving writes no credentials into the document and drops those of removed entries.
  LandingProxySettings next;
  next.items.push_back({"k", "Work", "5.6.7.8", 1080, "ku", "kp", "http"});
  auto saved = saveLandingProxySettings(prefs, store, next);
  ASSERT_TRUE(testing::waitFor([&] { return saved.ready(); }));
  EXPECT_FALSE(saved.failed());
  EXPECT_EQ(
      *prefs.getString(kLandingProxyKey),
      R"({"activeId":null,"items":[{"id":"k","label":"Work","ip":"5.6.7.8","port":1080,"protocol":"http"}]})");
  EXPECT_TRUE(store.entries().count(landingCredentialKey("k")));
}

// ---- debouncer and throttler ---------------------------------------------------------------

TEST(Debouncer, LastCallWinsOneDelayAfterIt) {
  auto clock = std::make_shared<FakeTimers>();
  Debouncer d(clock);
  std::vector<std::pair<std::int64_t, int>> runs;
  for (int t : {0, 200, 400}) {
    clock->advance(t - clock->nowMs());
    d.call(FunctionTag::savePreferences, [&, t] { runs.push_back({clock->nowMs(), t}); });
  }
  clock->advance(5000);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::pair<std::int64_t, int>{1000, 400}));
  // An action that debounces its own tag again schedules a new run.
  int again = 0;
  std::function<void()> self = [&] {
    if (++again < 3) d.call(FunctionTag::updateGroups, self);
  };
  d.call(FunctionTag::updateGroups, self);
  clock->advance(10000);
  EXPECT_EQ(again, 3);
}

TEST(Throttler, FirstCallOfAWindowRunsAtItsEnd) {
  auto clock = std::make_shared<FakeTimers>();
  Throttler th(clock);
  std::vector<std::pair<std::int64_t, int>> runs;
  EXPECT_FALSE(th.call(
      FunctionTag::renderPause,
      [&] {
        runs.push_back({clock->nowMs(), 0});
      },
      5000));
  clock->advance(3000);
  EXPECT_TRUE(th.call(
      FunctionTag::renderPause,
      [&] {
        runs.push_back({clock->nowMs(), 3});
      },
      5000));
  clock->advance(3000);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::pair<std::int64_t, int>{5000, 0}));
  EXPECT_FALSE(th.call(
      FunctionTag::renderPause,
      [&] {
        runs.push_back({clock->nowMs(), 6});
      },
      5000));
  clock->advance(5000);
  EXPECT_EQ(runs.back(), (std::pair<std::int64_t, int>{11000, 6}));
}

}  // namespace
}  // namespace tessik::app
