// Recovery of failed panel requests (re-sends on a fake clock, re-discovery, the embedded
// proxy), the embedded proxy's set-up on a fake core, and the app's proxy finders. The
// stand-in panel also plays the embedded proxy's mixed port: a request sent to it as to an
// HTTP proxy arrives with an absolute target.
#include "panel/recovery.h"

#include <gtest/gtest.h>

#include "model/app_log.h"
#include "panel/app_http.h"
#include "panel/embedded_proxy.h"
#include "panel/panel_test_support.h"
#include "panel/standin_testing.h"

namespace tessik::app::panel {
namespace {

using testsupport::outcome;

Json configWith(Json hosts, Json proxies) {
  return Json{{"host_source", "x"},
              {"Customer", ""},
              {"crisp", ""},
              {"InviteLink", ""},
              {"UpdateUrl", ""},
              {"hosts", std::move(hosts)},
              {"Carousel", Json::array()},
              {"proxies", std::move(proxies)}};
}

struct FakeCore {
  std::map<std::string, Int> delays;
  std::vector<Json> written;
  std::vector<std::string> selected;
  int listenerStarts = 0;
  bool userRunning = false;
  EmbeddedProxyCore steps() {
    EmbeddedProxyCore c;
    c.userProxyRunning = [this] { return userRunning; };
    c.testProxyDelay = [this](std::string name, std::string url) {
      Delay d;
      d.name = name;
      d.url = url;
      d.value = delays.contains(name) ? delays[name] : -1;
      return async::Future<Delay>::ready(d);
    };
    c.changeProxy = [this](ChangeProxyParams p) {
      selected.push_back(p.proxyName);
      return async::Future<std::string>::ready("");
    };
    c.writeConfig = [this](Json config) {
      written.push_back(std::move(config));
      return async::Future<void>::ready({});
    };
    c.setupConfig = [](SetupParams) { return async::Future<std::string>::ready(""); };
    c.startListenerAndWait = [this] {
      ++listenerStarts;
      return async::Future<bool>::ready(true);
    };
    return c;
  }
};

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = app::testing::StandIn::start();
    ASSERT_NE(standIn_, nullptr);
    // "localhost", not 127.0.0.1: only other hosts go through the embedded proxy.
    base_ = "http://localhost:" + std::to_string(standIn_->port()) + "/api/v1";
    EmbeddedProxy::Options e;
    e.core = core_.steps();
    e.queue = &queue_;
    e.connectivityUrl = standIn_->origin() + "/generate_204";
    e.mixedPort = standIn_->port();
    e.currentConfig = [this] { return config_->currentRemoteConfig(); };
    e.loadConfig = [this] { return config_->loadRemoteConfig(); };
    proxy_ = std::make_unique<EmbeddedProxy>(std::move(e));
    auto finder = [this](const std::string& url) { return proxy_->findProxyForPanelRequest(url); };
    panel_ = std::make_unique<PanelApiClient>(
        PanelApiClient::Options{nullptr, &secrets_, clock_, nullptr, finder, {}});
    PanelSettings s;
    s.configSources = {standIn_->origin() + "/cfg"};
    config_ = std::make_unique<RemoteConfigService>(RemoteConfigService::Options{
        panel_.get(), s, finder, nullptr,
        [this](std::optional<std::string> url, std::optional<RemoteAppConfig> c) {
          return proxy_->enableEmbeddedProxyFromConfig(std::move(url), std::move(c));
        },
        [this] { proxy_->disableEmbeddedProxy(); }});
    recovery_ = std::make_unique<PanelRecovery>(*panel_, *config_, *proxy_);
    recovery_->install();
    panel_->setApiBaseUrlValue(base_);
    panel_->setTokenValue("T");
    core_.delays = {{"A", 50}};
    standIn_->route(
        "GET /cfg",
        Json{{"text", configWith({"http://localhost:" + std::to_string(standIn_->port())},
                                 {{{"name", "A"}, {"type", "ss"}}})
                          .dump()}});
    standIn_->route("GET /api/v1/guest/comm/config", Json{{"json", {{"data", Json::object()}}}});
  }
  std::size_t asked(const std::string& key) { return standIn_->requests(key).size(); }
  // Moves the fake clock by `ms` once a wait is armed on it.
  void advanceWhenArmed(std::int64_t ms) {
    ASSERT_TRUE(app::testing::waitFor([&] { return clock_->pending() > 0; }));
    clock_->advance(ms);
  }

  std::unique_ptr<app::testing::StandIn> standIn_;
  std::string base_;
  std::shared_ptr<FakeTimers> clock_ = std::make_shared<FakeTimers>();
  FakeCore core_;
  CoreSetupQueue queue_;
  MemoryCredentialStore secrets_;
  std::unique_ptr<EmbeddedProxy> proxy_;
  std::unique_ptr<PanelApiClient> panel_;
  std::unique_ptr<RemoteConfigService> config_;
  std::unique_ptr<PanelRecovery> recovery_;
};

const char* kUser = "GET /api/v1/user/info";
Json userReply() {
  return Json{{"json", {{"data", {{"email", "u@x"}}}}}};
}

TEST_F(Recovery, ARefusedRequestIsAnsweredByItsFirstResendOneSecondLater) {
  // The panel's port refuses at first; a panel starts there before the re-send.
  const std::uint16_t port = app::testing::freeLoopbackPort();
  panel_->setApiBaseUrlValue("http://127.0.0.1:" + std::to_string(port) + "/api/v1");
  auto f = panel_->getUserInfo();
  ASSERT_TRUE(app::testing::waitFor([&] { return clock_->pending() > 0; }));
  auto late = app::testing::StandIn::start(false, port);
  ASSERT_NE(late, nullptr);
  late->route(kUser, userReply());
  clock_->advance(999);
  EXPECT_FALSE(f.ready());
  EXPECT_TRUE(late->requests(kUser).empty());
  clock_->advance(1);
  EXPECT_EQ(outcome(f, [](const UserInfoResponse& r) { return r.data.email; }), "u@x");
  EXPECT_EQ(late->requests(kUser).size(), 1u);
}

TEST_F(Recovery, ResendsThenRediscoveryThenTheEmbeddedProxy) {
  for (bool proxySucceeds : {true, false}) {
    SCOPED_TRACE(proxySucceeds);
    standIn_->reset();
    core_.written.clear();
    SetUp();
    // Direct connections to the panel's host are refused; through the embedded proxy (the
    // stand-in) the same host answers.
    const std::string dead = "http://localhost:" + std::to_string(app::testing::freeLoopbackPort());
    panel_->setApiBaseUrlValue(dead + "/api/v1");
    standIn_->route("GET /cfg",
                    Json{{"text", configWith({dead}, {{{"name", "A"}, {"type", "ss"}}}).dump()}});
    standIn_->route(kUser, proxySucceeds ? userReply() : Json{{"status", 502}, {"drop", "before"}});
    auto f = panel_->getUserInfo();
    for (int wait = 1; wait <= 3; ++wait) {
      ASSERT_TRUE(app::testing::waitFor([&] { return clock_->pending() > 0; }));
      EXPECT_FALSE(f.ready());
      clock_->advance(wait * 1000 - 1);
      EXPECT_EQ(clock_->pending(), 1u) << "re-sent early";
      clock_->advance(1);
    }
    const std::string expected =
        proxySucceeds ? "u@x" : "ERR: Failed to get user info: Network request failed";
    EXPECT_EQ(outcome(f, [](const UserInfoResponse& r) { return r.data.email; }), expected);
    const auto log = standIn_->requests(kUser);
    ASSERT_FALSE(log.empty());
    for (const Json& e : log) EXPECT_EQ(e["target"], dead + "/api/v1/user/info");
    // One re-discovery: the source asked once; its host answered through the embedded proxy.
    EXPECT_EQ(asked("GET /cfg"), 1u);
    EXPECT_FALSE(standIn_->requests("GET /api/v1/guest/comm/config").empty());
    EXPECT_EQ(core_.written.size(), 1u);
  }
}

TEST_F(Recovery, APostCutAfterItWasSentIsNotSentAgain) {
  standIn_->route("POST /api/v1/user/order/save", Json{{"drop", "after"}});
  EXPECT_EQ(outcome(panel_->saveOrder(1, "month_price", std::nullopt),
                    [](const std::string& s) { return s; }),
            "ERR: Failed to create order, please check network connection or try again later");
  EXPECT_EQ(asked("POST /api/v1/user/order/save"), 1u);
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(Recovery, TheEmbeddedProxyPicksTheFirstFastestAndWritesOneListOnce) {
  core_.delays = {{"slow", 120}, {"first80", 80}, {"second80", 80}, {"zero", 0}};
  const std::vector<Json> proxies = {
      {{"name", "slow"}, {"type", "ss"}},    {{"name", "zero"}, {"type", "ss"}},
      {{"name", "first80"}, {"type", "ss"}}, {{"name", "second80"}, {"type", "ss"}},
      {{"name", "slow"}, {"type", "vmess"}}, {{"name", "untyped"}}};
  auto yes = [](bool b) { return std::string(b ? "true" : "false"); };
  EXPECT_EQ(outcome(proxy_->enableEmbeddedProxy(proxies, std::nullopt), yes), "true");
  EXPECT_EQ(core_.selected.back(), "first80");
  EXPECT_EQ(proxy_->findProxyForPanelRequest("https://panel.example/x"),
            "PROXY localhost:" + std::to_string(standIn_->port()));
  EXPECT_EQ(proxy_->findProxyForPanelRequest("http://127.0.0.1:9/x"), "DIRECT");
  EXPECT_EQ(outcome(proxy_->enableEmbeddedProxy(proxies, std::nullopt), yes), "true");
  ASSERT_EQ(core_.written.size(), 1u);
  EXPECT_EQ(core_.listenerStarts, 2);
  EXPECT_TRUE(proxy_->coreHoldsEmbeddedConfig());
  // The configuration's keys in their order; the duplicate name and the untyped proxy left out.
  const Json& c = core_.written[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mixed-port", "allow-lan", "mode", "log-level", "ipv6", "tcp-concurrent",
                      "unified-delay", "external-controller", "proxies", "proxy-groups", "rules"}));
  EXPECT_EQ(c["proxies"].size(), 4u);
  EXPECT_EQ(c["proxy-groups"][0]["proxies"], Json({"slow", "zero", "first80", "second80"}));
  EXPECT_EQ(c["rules"], Json({"MATCH,GLOBAL"}));
  // No latency at all: off again.
  core_.delays.clear();
  EXPECT_EQ(outcome(proxy_->enableEmbeddedProxy(proxies, std::nullopt), yes), "false");
  EXPECT_FALSE(proxy_->enabled());
}

TEST_F(Recovery, TheUsersRunningProxyKeepsItsConfiguration) {
  core_.userRunning = true;
  std::vector<std::string> lines;
  auto previous = setAppLogSink([&](AppLogLevel, std::string_view t) { lines.emplace_back(t); });
  auto f = proxy_->enableEmbeddedProxy({{{"name", "A"}, {"type", "ss"}}}, std::nullopt);
  EXPECT_EQ(outcome(f, [](bool b) { return std::string(b ? "true" : "false"); }), "true");
  setAppLogSink(previous);
  EXPECT_TRUE(core_.written.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Skip embedded proxy runtime setup while main proxy is running"),
            lines.end());
}

TEST(AppHttp, FindersAndUserAgents) {
  bool running = false;
  AppProxyState state{[] { return std::int64_t{7890}; }, [&] { return running; }};
  EXPECT_EQ(findProxyForAppRequest("https://sub.example/x", state), "DIRECT");
  running = true;
  EXPECT_EQ(findProxyForAppRequest("https://sub.example/x", state), "PROXY localhost:7890");
  EXPECT_EQ(findProxyForAppRequest("http://127.0.0.1:4000/ping", state), "DIRECT");
  EXPECT_EQ(subscriptionUserAgent(std::nullopt, "1.4.2"), "Ostrel/v1.4.2 quillor Platform/windows");
  EXPECT_EQ(subscriptionUserAgent("   ", "1.4.2"), "Ostrel/v1.4.2 quillor Platform/windows");
  EXPECT_EQ(subscriptionUserAgent(" mine/1 ", "1.4.2"), "mine/1");
}

TEST(AppHttp, ASubscriptionDownloadGoesThroughTheRunningProxyWithItsUserAgent) {
  auto standIn = app::testing::StandIn::start();
  ASSERT_NE(standIn, nullptr);
  standIn->route("GET /sub", Json{{"text", "proxies: []"}});
  bool running = false;
  std::optional<std::string> globalUa;
  HttpService subscription;
  configureSubscriptionClient(
      subscription, {[&] { return std::int64_t{standIn->port()}; }, [&] { return running; }},
      [&] { return globalUa; }, "2.0.1");
  auto fetch = [&](const std::string& url) {
    return outcome(subscription.get(url, 10000), [](const HttpReply& r) { return r.body; });
  };
  const std::string viaName = "http://localhost:" + std::to_string(standIn->port()) + "/sub";
  EXPECT_EQ(fetch(viaName), "proxies: []");
  running = true;
  EXPECT_EQ(fetch(viaName), "proxies: []");
  globalUa = "custom-ua";
  EXPECT_EQ(fetch(standIn->origin() + "/sub"), "proxies: []");
  const auto log = standIn->requests("GET /sub");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["target"], "/sub");   // stopped: direct
  EXPECT_EQ(log[1]["target"], viaName);  // running: through the mixed port
  EXPECT_EQ(log[1]["headers"]["user-agent"], "Ostrel/v2.0.1 quillor Platform/windows");
  EXPECT_EQ(log[2]["target"], "/sub");  // 127.0.0.1: never proxied
  EXPECT_EQ(log[2]["headers"]["user-agent"], "custom-ua");
}

}  // namespace
}  // namespace tessik::app::panel
