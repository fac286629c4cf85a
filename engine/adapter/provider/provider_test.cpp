#include "adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/read_file.h"
#include "component/profile/cachefile/cache_file.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/tls_peer.h"
#include "testing/wait.h"

namespace tessik::provider::provider_test {
namespace {

template <typename T>
T Await(Task<T> task) {
  return BlockOn(Workers::Default().Next(), std::move(task));
}

std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

Result<ProxyList> ParseWith(const std::string& document, const std::string& filter = {},
                            const std::string& excludeFilter = {},
                            const std::string& excludeType = {},
                            const std::string& dialerProxy = {},
                            const std::string& overrideYaml = {}) {
  std::optional<utils::Value> override;
  if (!overrideYaml.empty()) override = *utils::ValueFromYamlText(overrideYaml);
  auto parser = NewProxiesParser("pv", filter, excludeFilter, excludeType, dialerProxy,
                                 override ? &*override : nullptr);
  if (!parser) return Fail(parser.error());
  return (*parser)(std::span(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
}

std::string Doc(std::initializer_list<std::string> entries) {
  std::string out = "proxies:\n";
  for (const auto& e : entries) out += "  - " + e + "\n";
  return out;
}

std::string Http(const std::string& name) {
  return "{name: '" + name + "', type: http, server: 127.0.0.1, port: 1}";
}

TEST(ProxiesParser, SelectionTable) {
  struct Case {
    const char* what;
    std::string document, filter, excludeFilter, excludeType;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"filters group by pattern, a name matching both once",
       Doc({Http("B1"), Http("AB"), Http("A1"), Http("B2")}),
       "^A`B",
       "",
       "",
       {"AB", "A1", "B1", "B2"}},
      {"same name twice: the first only",
       Doc({Http("x"), Http("x"), Http("y")}),
       "",
       "",
       "",
       {"x", "y"}},
      {"maps without a name text are skipped",
       Doc({"{type: http, server: a, port: 1}", "{name: 5, type: http, server: a, port: 1}",
            Http("ok")}),
       "",
       "",
       "",
       {"ok"}},
      {"exclude-type ignores case; a map without a type text goes too",
       Doc({Http("h"),
            "{name: s, type: ss, server: a, port: 1, cipher: aes-128-gcm, "
            "password: p}",
            "{name: n, server: a, port: 1}"}),
       "",
       "",
       "HTTP",
       {"s"}},
      {"exclude-filter", Doc({Http("hk-1"), Http("us-1")}), "", "^hk", "", {"us-1"}},
  };
  for (const auto& c : cases) {
    auto list = ParseWith(c.document, c.filter, c.excludeFilter, c.excludeType);
    ASSERT_TRUE(list) << c.what << ": " << list.error().Text();
    EXPECT_EQ(Names(*list), c.want) << c.what;
  }
}

TEST(ProxiesParser, ErrorTable) {
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"proxies: []\n", ""}, "file doesn't have any proxy"},
      {{"proxies: []\n", "x"}, "doesn't match any proxy, please check your filter"},
      {{"other: 1\n", ""}, "file must have a `proxies` field"},
      {{"", ""}, "file must have a `proxies` field"},
      {{Doc({"{name: a, type: carrier}"}), ""}, "proxy 0 error: unsupport proxy type: carrier"},
  };
  for (const auto& [input, want] : cases) {
    auto list = ParseWith(input.first, input.second);
    ASSERT_FALSE(list) << input.first;
    EXPECT_EQ(list.error().Text(), want) << input.first;
  }
  // Text that is no proxies document goes to the share-link converter, whose error follows
  // the YAML reader's.
  auto text = ParseWith("just some words\n");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Text().ends_with(", convert v2ray subscribe error: format invalid"))
      << text.error().Text();
  auto broken = ParseWith("proxies: [\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("yaml: ")) << broken.error().Text();

  auto badFilter = NewProxiesParser("pv", "(", "", "", "", nullptr);
  ASSERT_FALSE(badFilter);
  EXPECT_TRUE(badFilter.error().Text().starts_with("invalid filter regex: "));
  auto badExclude = NewProxiesParser("pv", "", "a`(", "", "", nullptr);
  ASSERT_FALSE(badExclude);
  EXPECT_TRUE(badExclude.error().Text().starts_with("invalid excludeFilter regex: "));
}

TEST(ProxiesParser, OverrideRewritesNamesAndKeys) {
  auto list = ParseWith(Doc({Http("hk-01"), Http("hk01"), Http("us-02")}), "", "", "", "chain",
                        "{udp: true, additional-prefix: '[P] ', additional-suffix: ' !', "
                        "proxy-name: [{pattern: '(\\w+)-(\\d+)', target: '$2-${1}'}]}");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"[P] 01-hk !", "[P] hk01 !", "[P] 02-us !"}));
  EXPECT_EQ((*list)[0]->ProxyInfo().DialerProxy, "chain");
  EXPECT_EQ((*list)[0]->ProxyInfo().ProviderName, "pv");

  // Two names only the override makes equal are both taken.
  auto same = ParseWith(Doc({Http("a1"), Http("a2")}), "", "", "", "",
                        "{proxy-name: [{pattern: '\\d', target: ''}]}");
  ASSERT_TRUE(same);
  EXPECT_EQ(Names(*same), (std::vector<std::string>{"a", "a"}));

  // The provider's dialer-proxy is written first, so the override's wins.
  auto both = ParseWith(Doc({Http("a")}), "", "", "", "outer", "{dialer-proxy: inner}");
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)[0]->ProxyInfo().DialerProxy, "inner");

  const auto badOverride = *utils::ValueFromYamlText("{proxy-name: [{pattern: '(', target: x}]}");
  auto badPattern = NewProxiesParser("pv", "", "", "", "", &badOverride);
  EXPECT_FALSE(badPattern);
}

TEST(SubscriptionInfo, HeaderGrammar) {
  testing::LogCapture log;
  const std::pair<const char*, SubscriptionInfo> cases[] = {
      {"upload=1024; download=2048; total=1073741824; expire=1700000000",
       {1024, 2048, 1073741824, 1700000000}},
      {" Upload = 1 ; Download=2.9; total=x ", {1, 2, 0, 0}},
      {"upload=5;upload=6;other=7;novalue", {6, 0, 0, 0}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(NewSubscriptionInfo(text), want) << text;
  EXPECT_EQ(log.Count("[Provider] get subscription-userinfo: failed to parse value 'x'"), 1);
  nlohmann::ordered_json j = SubscriptionInfo{1, 2, 3, 4};
  EXPECT_EQ(j.dump(), R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
}

class ProviderHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ownHome = constant::path().HomeDir();
    constant::path().SetHomeDir(home.path());
  }
  void TearDown() override { constant::path().SetHomeDir(ownHome); }
  Result<constant::provider::ProxyProviderPtr> Parse(const std::string& yaml) {
    auto mapping = utils::ValueFromYamlText(yaml);
    EXPECT_TRUE(mapping) << yaml;
    return ParseProxyProvider("pv", *mapping);
  }
  testing::TempDir home;
  std::string ownHome;
};

TEST_F(ProviderHome, SettingsTable) {
  auto unsafe = Parse("{type: file, path: ../x}");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Text(),
            constant::path().ErrNotSafePath(constant::path().Resolve("../x")).Text());
  auto unsafeCache = Parse("{type: http, url: 'http://127.0.0.1:1/p', path: /etc/x}");
  ASSERT_FALSE(unsafeCache);

  auto unknown = Parse("{type: carrier}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unsupport vehicle type: carrier");
  auto noPayload = Parse("{type: inline}");
  ASSERT_FALSE(noPayload);
  EXPECT_EQ(noPayload.error().Text(), "file doesn't have any proxy");
  auto noEnable = Parse("{type: inline, payload: [" + Http("a") + "], health-check: {url: u}}");
  EXPECT_FALSE(noEnable);

  // An http provider without a path caches under proxies/ by the URL's digest.
  auto http = Parse("{type: http, url: 'http://127.0.0.1:1/sub?token=t'}");
  ASSERT_TRUE(http) << http.error().Text();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*http);
  EXPECT_EQ(set->Path(),
            constant::path().GetPathByHash("proxies", "http://127.0.0.1:1/sub?token=t"));

  // Health-check defaults: enabled with interval 0 reads 300, timeout 0 reads 5000, lazy on.
  auto checked = Parse("{type: inline, payload: [" + Http("a") +
                       "], health-check: {enable: true, url: 'http://t/'}}");
  ASSERT_TRUE(checked) << checked.error().Text();
  auto hc = std::dynamic_pointer_cast<baseProvider>(*checked)->GetHealthCheck();
  EXPECT_EQ(hc->interval().count(), 300);
  EXPECT_EQ(hc->timeout().count(), 5000);
  EXPECT_TRUE(hc->lazy());
  auto off = Parse("{type: inline, payload: [" + Http("a") +
                   "], health-check: {enable: false, url: 'http://t/', interval: 60}}");
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->HealthCheckURL(), "http://t/");
  EXPECT_EQ(std::dynamic_pointer_cast<baseProvider>(*off)->GetHealthCheck()->interval().count(), 0);
}

TEST_F(ProviderHome, InlineAndCompatibleJson) {
  auto inlined = Parse("{type: inline, payload: [" + Http("a") + "]}");
  ASSERT_TRUE(inlined) << inlined.error().Text();
  auto base = std::dynamic_pointer_cast<baseProvider>(*inlined);
  auto before = nlohmann::ordered_json::parse(*base->MarshalJSON());
  std::vector<std::string> keys;
  for (const auto& [k, v] : before.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl",
                                            "expectedStatus", "updatedAt"}));
  EXPECT_EQ(before["vehicleType"], "Inline");
  EXPECT_EQ(before["expectedStatus"], "*");
  ASSERT_TRUE(Await((*inlined)->Update()));
  auto after = nlohmann::ordered_json::parse(*base->MarshalJSON());
  after["updatedAt"] = before["updatedAt"];
  EXPECT_EQ(after, before);
  EXPECT_EQ((*inlined)->Version(), 0u);

  auto none = NewCompatibleProvider("c", {}, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "provider need one proxy at least");
  auto compat = NewCompatibleProvider("c", *ParseWith(Doc({Http("a")})),
                                      NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_TRUE(compat);
  auto json = nlohmann::ordered_json::parse(*(*compat)->MarshalJSON());
  EXPECT_EQ(json["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(json["vehicleType"], "Compatible");
}

TEST_F(ProviderHome, FileProviderReloadsOnEditAndRename) {
  const std::string path = home.path() + "/list.yaml";
  testing::ReplaceFile(path, Doc({Http("a")}));
  auto made = Parse("{type: file, path: list.yaml}");
  ASSERT_TRUE(made) << made.error().Text();
  auto provider = std::dynamic_pointer_cast<ProxySetProvider>(*made);
  ASSERT_TRUE(Await(provider->Initial()));
  EXPECT_EQ(Names(provider->Proxies()), std::vector<std::string>{"a"});
  const uint32_t loaded = provider->Version();

  // An edit in place, then a rename into place: each gives one reload.
  {
    std::ofstream out(path, std::ios::trunc);
    out << Doc({Http("a"), Http("b")});
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return provider->Count() == 2; }));
  EXPECT_EQ(provider->Version(), loaded + 1);
  testing::ReplaceFile(path, Doc({Http("c")}));
  ASSERT_TRUE(testing::WaitUntil([&] { return provider->Count() == 1; }));
  EXPECT_EQ(provider->Version(), loaded + 2);
  EXPECT_EQ(Names(provider->Proxies()), std::vector<std::string>{"c"});

  // The same content again moves only the update time.
  const auto updated = provider->UpdatedAt();
  testing::ReplaceFile(path, Doc({Http("c")}));
  ASSERT_TRUE(testing::WaitUntil([&] { return provider->UpdatedAt() != updated; }));
  EXPECT_EQ(provider->Version(), loaded + 2);
  provider->Close();
}

TEST_F(ProviderHome, PayloadStandsUntilAFirstLoadAndAFailedLoadKeepsIt) {
  auto made = Parse("{type: file, path: missing.yaml, payload: [" + Http("seed") + "]}");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Names((*made)->Proxies()), std::vector<std::string>{"seed"});
  EXPECT_EQ((*made)->Version(), 0u);
  EXPECT_FALSE(Await((*made)->Initial()));
  EXPECT_EQ(Names((*made)->Proxies()), std::vector<std::string>{"seed"});
}

}  // namespace
}  // namespace tessik::provider::provider_test
