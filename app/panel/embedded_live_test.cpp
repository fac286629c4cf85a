// The embedded proxy on the real tessikCore with ss-server as the remote configuration's
// proxy: its configuration is the one the core accepts (config.yaml read back with independent
// tools holds the embedded keys in their order), the latency test picks the proxy, and a panel
// request to a host the app cannot reach directly arrives through ss-server.
#include <gtest/gtest.h>

#include <QDir>

#include "core/app_paths.h"
#include "core/core_controller.h"
#include "panel/app_http.h"
#include "panel/embedded_core.h"
#include "panel/panel_test_support.h"
#include "panel/recovery.h"
#include "panel/standin_testing.h"
#include "testing/config_readback.h"
#include "testing/peers.h"

namespace tessik::app::panel {
namespace {

using testsupport::outcome;

TEST(EmbeddedLive, APanelRequestGoesThroughTheCoreAndSsServer) {
  for (const char* tool : {"ss-server", "openssl"})
    if (app::testing::runProgram("which", {tool}).exitCode != 0)
      GTEST_SKIP() << tool << " is missing";
  app::testing::TempDir dir;
  auto standIn = app::testing::StandIn::start();
  ASSERT_NE(standIn, nullptr);
  const std::uint16_t ssPort = app::testing::freeLoopbackPort();
  auto ss = app::testing::Peer::start("ss-server",
                                      {"-v", "-s", "127.0.0.1", "-p", QString::number(ssPort), "-k",
                                       "embedded-pass", "-m", "aes-128-gcm"},
                                      dir.file("ss-server.log"));
  ASSERT_TRUE(ss && app::testing::waitAccepting(ssPort));

  const std::string home = dir.file("home");
  testsupport::StartedCore live(home);
  ASSERT_EQ(live.start(), "yes");
  AppPaths& paths = live.paths;
  CoreController& core = *live.core;

  const std::uint16_t mixedPort = app::testing::freeLoopbackPort();
  CoreSetupQueue queue;
  EmbeddedProxy::Options e;
  e.core = makeEmbeddedProxyCore(core, paths, [] { return false; });
  e.queue = &queue;
  e.connectivityUrl = standIn->origin() + "/generate_204";
  e.mixedPort = mixedPort;
  EmbeddedProxy proxy(std::move(e));
  Json ssProxy = Json::object();
  ssProxy["name"] = "SS";
  ssProxy["type"] = "ss";
  ssProxy["server"] = "127.0.0.1";
  ssProxy["port"] = ssPort;
  ssProxy["cipher"] = "aes-128-gcm";
  ssProxy["password"] = "embedded-pass";
  Json dead = Json::object();
  dead["name"] = "DEAD";
  dead["type"] = "ss";
  dead["server"] = "127.0.0.1";
  dead["port"] = app::testing::freeLoopbackPort();
  dead["cipher"] = "aes-128-gcm";
  dead["password"] = "x";
  ASSERT_EQ(outcome(proxy.enableEmbeddedProxy({dead, ssProxy}, std::nullopt),
                    [](bool b) { return std::string(b ? "on" : "off"); }),
            "on");

  // config.yaml decoded by openssl and python3: the embedded keys, in order.
  const std::string yaml =
      app::testing::decryptWithOpenssl(app::testing::readFileText(home + "/config.yaml"));
  EXPECT_EQ(testsupport::topLevelKeys(yaml), testsupport::kEmbeddedKeys) << yaml;
  const Json decoded = *parseJson(app::testing::yamlAsJson(yaml));
  EXPECT_EQ(decoded["mode"], "global");
  EXPECT_EQ(decoded["proxy-groups"][0]["proxies"], Json({"DEAD", "SS"}));

  // A panel request to "localhost" (not 127.0.0.1) goes through the embedded proxy: ss-server
  // opens one more connection to the stand-in for it.
  auto connections = [&] {
    const std::string log = ss->log();
    const std::string mark = ":" + std::to_string(standIn->port());
    std::size_t n = 0;
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  };
  const std::size_t before = connections();
  standIn->route("GET /api/v1/user/info", Json{{"json", {{"data", {{"email", "via@ss"}}}}}});
  MemoryCredentialStore secrets;
  PanelApiClient panel(PanelApiClient::Options{
      nullptr,
      &secrets,
      nullptr,
      nullptr,
      [&](const std::string& url) { return proxy.findProxyForPanelRequest(url); },
      {}});
  panel.setApiBaseUrlValue("http://localhost:" + std::to_string(standIn->port()) + "/api/v1");
  panel.setTokenValue("T");
  EXPECT_EQ(outcome(panel.getUserInfo(), [](const UserInfoResponse& r) { return r.data.email; }),
            "via@ss");
  EXPECT_TRUE(app::testing::waitFor([&] { return connections() > before; }, 5000)) << ss->log();
  // The core forwarded it as the origin's own request (not as to a proxy).
  EXPECT_EQ(standIn->requests("GET /api/v1/user/info").at(0)["target"], "/api/v1/user/info");
  EXPECT_EQ(outcome(core.destroy(), [](bool) { return std::string("gone"); }), "gone");
}

// The app's finders against the real core: with the user's proxy stopped a subscription
// download goes direct; running, one from "localhost" goes through the core's mixed port (the
// core's connection list holds it while the stand-in holds the reply) with the subscription
// user agent, and one from 127.0.0.1 still goes direct.
TEST(EmbeddedLive, ASubscriptionDownloadFollowsTheRunningProxyThroughTheCore) {
  app::testing::TempDir dir;
  auto standIn = app::testing::StandIn::start();
  ASSERT_NE(standIn, nullptr);
  const std::string home = dir.file("home");
  testsupport::StartedCore live(home);
  ASSERT_EQ(live.start(), "yes");
  AppPaths& paths = live.paths;
  CoreController& core = *live.core;
  const std::uint16_t mixedPort = app::testing::freeLoopbackPort();
  const EmbeddedProxyCore steps = makeEmbeddedProxyCore(core, paths, [] { return true; });
  Json profile = Json::object();
  profile["mixed-port"] = mixedPort;
  profile["mode"] = "rule";
  profile["log-level"] = "silent";
  profile["rules"] = Json::array({"MATCH,DIRECT"});
  ASSERT_EQ(outcome(steps.writeConfig(profile)), "OK");
  ASSERT_EQ(outcome(steps.setupConfig(SetupParams{}), [](const std::string& s) { return s; }), "");
  ASSERT_EQ(outcome(steps.startListenerAndWait(),
                    [](bool b) { return std::string(b ? "listening" : "not"); }),
            "listening");

  // The core's connections to the stand-in's port.
  auto viaCore = [&] {
    auto asked = core.connection().invoke(ActionMethod::getConnections);
    std::size_t n = 0;
    if (!app::testing::waitFor([&] { return asked.ready(); }) || asked.failed()) return n;
    const std::optional<CoreReply> reply = asked.get();
    if (!reply || !reply->data.is_string()) return n;
    const auto list = parseJson(reply->data.get<std::string>());
    if (!list || !(*list)["connections"].is_array()) return n;
    for (const Json& c : (*list)["connections"])
      if (c["metadata"]["destinationPort"] == std::to_string(standIn->port())) ++n;
    return n;
  };
  bool running = false;
  HttpService subscription;
  configureSubscriptionClient(
      subscription, {[&] { return std::int64_t{mixedPort}; }, [&] { return running; }},
      [] { return std::nullopt; }, "3.1.4");
  // Each download is held at the stand-in while the core's list is read.
  auto heldFetch = [&](const std::string& url, std::size_t nth) {
    standIn->route("GET /sub", Json{{"text", "proxies: []"}, {"hold", true}});
    auto reply = subscription.get(url, 15000);
    EXPECT_TRUE(
        app::testing::waitFor([&] { return standIn->requests("GET /sub").size() == nth; }, 10000));
    const std::size_t through = viaCore();
    standIn->release();
    EXPECT_EQ(outcome(reply, [](const HttpReply& r) { return r.body; }), "proxies: []");
    return through;
  };
  const std::string byName = "http://localhost:" + std::to_string(standIn->port()) + "/sub";
  EXPECT_EQ(heldFetch(byName, 1), 0u) << "stopped: direct";
  running = true;
  EXPECT_EQ(heldFetch(byName, 2), 1u) << "running: through the core";
  const std::size_t kept = viaCore();  // a kept-alive connection may stay listed
  EXPECT_EQ(heldFetch(standIn->origin() + "/sub", 3), kept) << "127.0.0.1: direct";
  const auto log = standIn->requests("GET /sub");
  ASSERT_EQ(log.size(), 3u);
  for (const Json& entry : log)
    EXPECT_EQ(entry["headers"]["user-agent"], "Ostrel/v3.1.4 quillor Platform/windows");
  EXPECT_EQ(outcome(core.destroy(), [](bool) { return std::string("gone"); }), "gone");
}

}  // namespace
}  // namespace tessik::app::panel
