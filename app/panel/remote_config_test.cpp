// Discovery of the panel's API base from the configuration sources, against the stand-in panel
// serving the sources, both DNS-over-HTTPS resolvers and the hosts' guest configuration.
#include "panel/remote_config.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include "model/credential_store.h"
#include "panel/panel_test_support.h"
#include "panel/standin_testing.h"

namespace tessik::app::panel {
namespace {

using testsupport::outcome;

Json configWithHosts(Json hosts) {
  return Json{{"host_source", "x"},        {"Customer", ""},  {"crisp", ""},
              {"InviteLink", ""},          {"UpdateUrl", ""}, {"hosts", std::move(hosts)},
              {"Carousel", Json::array()}, {"Store", 0}};
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = app::testing::StandIn::start();
    ASSERT_NE(standIn_, nullptr);
    panel_ = std::make_unique<PanelApiClient>(
        PanelApiClient::Options{nullptr, &secrets_, nullptr, nullptr, {}, {}});
    standIn_->route("GET /api/v1/guest/comm/config",
                    Json{{"json", {{"data", {{"is_email_verify", 1}}}}}});
  }
  void makeService(std::vector<std::string> sources) {
    PanelSettings s;
    s.configSources = std::move(sources);
    s.aliDohBase = standIn_->origin();
    s.cloudflareDohBase = standIn_->origin();
    service_ = std::make_unique<RemoteConfigService>(
        RemoteConfigService::Options{panel_.get(), s, {}, nullptr, {}, {}});
  }
  std::string hostsOf(async::Future<RemoteAppConfig> f) {
    return outcome(std::move(f), [](const RemoteAppConfig& c) { return Json(c.hosts).dump(); });
  }

  std::unique_ptr<app::testing::StandIn> standIn_;
  MemoryCredentialStore secrets_;
  std::unique_ptr<PanelApiClient> panel_;
  std::unique_ptr<RemoteConfigService> service_;
};

TEST(DiscoveryRules, PayloadsProbeBasesAndTransports) {
  const Json config = Json{{"hosts", {"a"}}};
  const std::string b64 = QByteArray::fromStdString(config.dump()).toBase64().toStdString();
  EXPECT_EQ(decodeConfigPayload(Json(b64)), config);
  EXPECT_EQ(decodeConfigPayload(Json(config.dump())), config);
  EXPECT_FALSE(decodeConfigPayload(Json("[1,2]")));
  EXPECT_FALSE(decodeConfigPayload(Json("not json")));
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"https://p.example/custom/path", "https://p.example/custom/path"},
      {"https://p.example", "https://p.example/api/v1"},
      {" https://p.example/ ", "https://p.example/api/v1"},
      {"p.example", "https://p.example/api/v1"},
      {"p.example/x", "https://p.example/x"},
      {"http://127.0.0.1:8/", "http://127.0.0.1:8/api/v1"},
      {"", ""}};
  for (const auto& [candidate, base] : bases) EXPECT_EQ(probeBaseFor(candidate), base) << candidate;
  EXPECT_TRUE(isTrustedTransport("https://p.example"));
  EXPECT_TRUE(isTrustedTransport("http://127.3.2.1:80/x"));
  EXPECT_FALSE(isTrustedTransport("http://p.example"));
  EXPECT_FALSE(isTrustedTransport("http://10.0.0.1"));
  // TXT pieces join; other record types are skipped.
  const Json answer = Json::parse(
      R"({"Status":0,"Answer":[{"type":5,"data":"cname."},{"type":16,"data":"\"ab\" \"cd\""}]})");
  EXPECT_EQ(joinTxtAnswer(answer), "abcd");
}

TEST_F(Discovery, AUrlSourceGivesTheConfigurationAndItsHostBecomesTheApiBase) {
  const Json config = configWithHosts({standIn_->origin()});
  standIn_->route("GET /cfg", Json{{"text", config.dump()}});
  makeService({standIn_->origin() + "/cfg"});
  int notified = 0;
  service_->notifier().addListener([&] { ++notified; });
  EXPECT_EQ(
      outcome(service_->refreshConfigAndApiHost(), [](bool b) { return b ? "true" : "false"; }),
      "true");
  EXPECT_EQ(panel_->apiBaseUrl(), standIn_->origin() + "/api/v1");
  EXPECT_EQ(service_->currentRemoteConfig()->store, 0);
  EXPECT_EQ(service_->cachedGuestConfig, (Json{{"is_email_verify", 1}}));
  EXPECT_FALSE(service_->configErrorCode);
  EXPECT_EQ(notified, 1);
  // Reset forgets it all.
  service_->resetApiUrl();
  EXPECT_FALSE(service_->currentRemoteConfig());
  EXPECT_FALSE(panel_->apiBaseUrl());
  EXPECT_EQ(panel_->http().options().baseUrl, "");
  EXPECT_EQ(notified, 2);
}

TEST_F(Discovery, TwoLoadsAtOnceAskEachSourceOnce) {
  standIn_->route("GET /cfg",
                  Json{{"text", configWithHosts({standIn_->origin()}).dump()}, {"delayMs", 200}});
  makeService({standIn_->origin() + "/cfg"});
  auto a = service_->loadRemoteConfig();
  auto b = service_->loadRemoteConfig();
  EXPECT_EQ(hostsOf(a), hostsOf(b));
  EXPECT_EQ(standIn_->requests("GET /cfg").size(), 1u);
}

TEST_F(Discovery, ANameSourceReadsItsTxtRecordThroughEitherResolver) {
  const std::string payload =
      QByteArray::fromStdString(configWithHosts({standIn_->origin()}).dump())
          .toBase64()
          .toStdString();
  const std::string half = payload.substr(0, payload.size() / 2);
  const std::string rest = payload.substr(payload.size() / 2);
  // Alibaba's answers a failure status; Cloudflare's has the payload in two strings.
  Json txt = Json::object();
  txt["type"] = 16;
  txt["data"] = "\"" + half + "\" \"" + rest + "\"";
  Json alias = Json::object();
  alias["type"] = 5;
  alias["data"] = "alias.";
  Json cloudflare = Json::object();
  cloudflare["Status"] = 0;
  cloudflare["Answer"] = Json::array({alias, txt});
  Json table = Json::object();
  table["GET /resolve"] = Json{{"json", {{"Status", 3}}}};
  table["GET /dns-query"] = Json{{"json", cloudflare}};
  standIn_->routes(table);
  makeService({"config.example.test"});
  EXPECT_EQ(hostsOf(service_->loadRemoteConfig()), Json({standIn_->origin()}).dump());
  const auto asked = standIn_->requests("GET /dns-query");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["query"], (Json{{"name", "config.example.test"}, {"type", "TXT"}}));
  EXPECT_EQ(asked[0]["headers"]["accept"], "application/dns-json");
}

TEST_F(Discovery, TheMoreLinksComeFromATxtRecord) {
  Json record = Json::object();
  record["type"] = 16;
  record["data"] =
      "\"" + QByteArray(R"({"links":[{"title":"Docs"}]})").toBase64().toStdString() + "\"";
  Json answer = Json::object();
  answer["Status"] = 0;
  answer["Answer"] = Json::array({record});
  Json table = Json::object();
  table["GET /resolve"] = Json{{"json", answer}};
  table["GET /dns-query"] = Json{{"json", {{"Status", 2}}}};
  standIn_->routes(table);
  makeService({});
  EXPECT_EQ(outcome(service_->lookupMoreLinksTxt("https://more.example.test"),
                    [](const std::optional<Json>& j) { return j ? j->dump() : "none"; }),
            R"({"links":[{"title":"Docs"}]})");
  const auto ali = standIn_->requests("GET /resolve");
  ASSERT_EQ(ali.size(), 1u);
  EXPECT_EQ(ali[0]["query"]["name"], "more.example.test");
  EXPECT_FALSE(ali[0]["headers"].contains("accept") &&
               ali[0]["headers"]["accept"] == "application/dns-json");
  EXPECT_EQ(standIn_->requests("GET /dns-query")[0]["headers"]["accept"], "application/dns-json");
  EXPECT_NE(ali[0]["headers"].value("user-agent", ""), kAppUserAgent);
}

TEST_F(Discovery, TheConfigurationWhoseHostAnswersFirstWinsThoughItCameSecond) {
  const std::string o = standIn_->origin();
  standIn_->routes(
      Json{{"GET /first", {{"text", configWithHosts({o + "/slow"}).dump()}}},
           {"GET /second", {{"text", configWithHosts({o + "/fast"}).dump()}, {"delayMs", 200}}},
           {"GET /slow/guest/comm/config", {{"json", {{"data", nullptr}}}, {"delayMs", 1500}}},
           {"GET /fast/guest/comm/config", {{"json", {{"data", nullptr}}}}}});
  makeService({o + "/first", o + "/second"});
  EXPECT_EQ(
      outcome(service_->refreshConfigAndApiHost(), [](bool b) { return b ? "true" : "false"; }),
      "true");
  EXPECT_EQ(panel_->apiBaseUrl(), o + "/fast");
}

TEST_F(Discovery, ProbesFailOnAnyStatusButTwoHundredAndHostileSourcesGiveNothing) {
  const std::string o = standIn_->origin();
  standIn_->routes(Json{{"GET /r/guest/comm/config", {{"status", 302}}},
                        {"GET /e/guest/comm/config", {{"status", 500}}},
                        {"GET /t/guest/comm/config", {{"text", "plain words"}}}});
  makeService({});
  const RemoteAppConfig none;
  auto probe = [&](const std::string& host) {
    return outcome(service_->probeApiHost(host, none),
                   [](const std::optional<std::string>& b) { return b.value_or("none"); });
  };
  EXPECT_EQ(probe(o + "/r"), "none");
  EXPECT_EQ(probe(o + "/e"), "none");
  EXPECT_EQ(service_->lastProbeError, "badResponse");
  EXPECT_EQ(probe(o + "/t"), o + "/t");
  // A host over plain http off this machine is never asked.
  EXPECT_EQ(probe("http://192.0.2.7"), "none");

  // Sources answering nonsense: not JSON, a list, a truncated payload, a record without its
  // required keys. Nothing is loaded and the code says why.
  standIn_->routes(Json{{"GET /bad1", {{"text", "<html>"}}},
                        {"GET /bad2", {{"text", "[1,2]"}}},
                        {"GET /bad3", {{"text", R"({"hosts": ["a")"}}},
                        {"GET /bad4", {{"text", R"({"hosts": "a"})"}}}});
  makeService({o + "/bad1", o + "/bad2", o + "/bad3", o + "/bad4", "http://192.0.2.7/cfg"});
  EXPECT_EQ(
      outcome(service_->refreshConfigAndApiHost(), [](bool b) { return b ? "true" : "false"; }),
      "false");
  EXPECT_EQ(service_->configErrorCode, kConfigErrorCode);
  EXPECT_FALSE(service_->currentRemoteConfig());
  EXPECT_EQ(hostsOf(service_->loadRemoteConfig()), "ERR: 所有配置源都失败");
}

TEST_F(Discovery, TheErrorCodesTellNoSourcesFromNoHost) {
  makeService({});
  EXPECT_EQ(hostsOf(service_->loadRemoteConfig()),
            "ERR: Cannot get config, please check your network");
  EXPECT_EQ(
      outcome(service_->refreshConfigAndApiHost(), [](bool b) { return b ? "true" : "false"; }),
      "false");
  EXPECT_EQ(service_->configErrorCode, kConfigErrorCode);
  // A configuration arrives but none of its hosts answers: it is used anyway.
  standIn_->route("GET /cfg",
                  Json{{"text", configWithHosts({standIn_->origin() + "/dead"}).dump()}});
  standIn_->route("GET /dead/guest/comm/config", Json{{"status", 503}});
  makeService({standIn_->origin() + "/cfg"});
  EXPECT_EQ(
      outcome(service_->refreshConfigAndApiHost(), [](bool b) { return b ? "true" : "false"; }),
      "false");
  EXPECT_EQ(service_->configErrorCode, kApiHostErrorCode);
  ASSERT_TRUE(service_->currentRemoteConfig());
  EXPECT_FALSE(service_->discoveredApiHost);
}

}  // namespace
}  // namespace tessik::app::panel

#include "panel/panel_services.h"

namespace tessik::app::panel {
namespace {

// The parts joined: a configuration loaded by the service reaches the shell's holder and the
// update check's source, and the panel client then talks to the discovered host.
TEST(PanelServicesWiring, DiscoveryFeedsTheClientTheHolderAndTheUpdateCheck) {
  auto standIn = app::testing::StandIn::start();
  ASSERT_NE(standIn, nullptr);
  Json config = configWithHosts({standIn->origin()});
  config["appUpdate"] = Json{{"version", "9.9.9"}};
  standIn->route("GET /cfg", Json{{"text", config.dump()}});
  standIn->route("GET /api/v1/guest/comm/config", Json{{"json", {{"data", Json::object()}}}});
  standIn->route("GET /api/v1/user/info", Json{{"json", {{"data", {{"email", "w@x"}}}}}});
  MemoryCredentialStore secrets;
  PanelServices::Options o;
  o.secrets = &secrets;
  o.settings.configSources = {standIn->origin() + "/cfg"};
  PanelServices services(o);
  std::optional<Json> held;
  services.config().notifier().addListener([&] { held = services.config().notifier().current(); });
  auto json = services.remoteConfigJson();
  EXPECT_EQ(
      outcome(json,
              [](const std::optional<Json>& j) { return j ? (*j)["appUpdate"].dump() : "none"; }),
      R"({"version":"9.9.9"})");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["hosts"], Json({standIn->origin()}));
  EXPECT_EQ(outcome(services.session().startPanelSession(),
                    [](bool b) { return std::string(b ? "in" : "out"); }),
            "out");
  ASSERT_TRUE(app::testing::waitFor([&] { return services.client().apiBaseUrl().has_value(); }));
  services.client().setTokenValue("T");
  EXPECT_EQ(outcome(services.client().getUserInfo(),
                    [](const UserInfoResponse& r) { return r.data.email; }),
            "w@x");
  // The update check offers the configuration's newer version.
  shell::UpdateChecker checker(services.updateCheckerOptions());
  EXPECT_EQ(outcome(checker.fetchAppUpdateInfo(),
                    [](const std::optional<shell::UpdateOffer>& o) {
                      return o ? o->version : std::string("none");
                    }),
            "9.9.9");
}

// The register page's configuration: asked of the panel under the limiter when the probe kept
// none, the kept one otherwise (no request), the whitelist normalised either way.
TEST(PanelServicesWiring, GuestConfigComesFromTheProbeOrTheLimitedRequest) {
  auto standIn = app::testing::StandIn::start();
  ASSERT_NE(standIn, nullptr);
  standIn->route(
      "GET /api/v1/guest/comm/config",
      Json{{"json",
            {{"data",
              {{"is_email_verify", 1},
               {"email_whitelist_suffix", Json::array({"a.test", "@b.test", "", 7})}}}}}});
  MemoryCredentialStore secrets;
  PanelServices::Options o;
  o.secrets = &secrets;
  PanelServices services(o);
  services.client().setApiBaseUrlValue(standIn->origin() + "/api/v1");
  auto dump = [](const Json& j) { return j.dump(); };
  EXPECT_EQ(outcome(services.getGuestConfig(), dump),
            R"({"is_email_verify":1,"email_whitelist_suffix":["@a.test","@b.test","@7"]})");
  EXPECT_EQ(standIn->requests("GET /api/v1/guest/comm/config").size(), 1u);
  services.config().cachedGuestConfig =
      Json{{"email_whitelist_suffix", Json::array({"c.test"})}, {"is_invite_force", 1}};
  EXPECT_EQ(outcome(services.getGuestConfig(), dump),
            R"({"email_whitelist_suffix":["@c.test"],"is_invite_force":1})");
  EXPECT_EQ(standIn->requests("GET /api/v1/guest/comm/config").size(), 1u);
  // A whitelist that is no list stays; a reply without "data" is the operation's failure.
  services.config().cachedGuestConfig.reset();
  standIn->route("GET /api/v1/guest/comm/config", Json{{"json", {{"message", "x"}}}});
  EXPECT_EQ(outcome(services.getGuestConfig(), dump),
            "ERR: Failed to fetch email whitelist config: response data is empty");
  EXPECT_EQ(normalizeEmailWhitelist(Json{{"email_whitelist_suffix", "a.test"}}).dump(),
            R"({"email_whitelist_suffix":"a.test"})");
  EXPECT_EQ(services.client().activeLimitedCalls(), 0);
}

}  // namespace
}  // namespace tessik::app::panel
