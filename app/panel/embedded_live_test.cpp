// The embedded proxy on the real tessikCore with ss-server as the remote configuration's
// proxy: its configuration is the one the core accepts (config.yaml read back with independent
// tools holds the embedded keys in their order), the latency test picks the proxy, and a panel
// request to a host the app cannot reach directly arrives through ss-server.
#include <gtest/gtest.h>

#include <QDir>
#include <algorithm>

#include "core/app_paths.h"
#include "core/core_controller.h"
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
  QDir().mkpath(QString::fromStdString(home));
  AppPaths paths;
  paths.completeSupport(home);
  CoreConnection::Options co;
  co.timers = makeEventLoopTimers();
  co.program = {TESSIK_CORE_PATH, {}};
  CoreController core(co);
  ASSERT_EQ(outcome(core.startCore(false, home), [](const std::string& s) { return s; }), "");
  InitParams init;
  init.homeDir = home;
  ASSERT_EQ(outcome(core.initKorvex(init), [](bool b) { return std::string(b ? "yes" : "no"); }),
            "yes");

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
  std::vector<std::string> keys;
  for (const char* key :
       {"mixed-port:", "allow-lan:", "mode:", "log-level:", "ipv6:", "tcp-concurrent:",
        "unified-delay:", "external-controller:", "proxies:", "proxy-groups:", "rules:"}) {
    const auto at = yaml.find(std::string("\n") + key) != std::string::npos
                        ? yaml.find(std::string("\n") + key)
                        : (yaml.rfind(key, 0) == 0 ? 0 : std::string::npos);
    ASSERT_NE(at, std::string::npos) << key << "\n" << yaml;
    keys.push_back(std::to_string(at));
  }
  EXPECT_TRUE(std::is_sorted(
      keys.begin(), keys.end(),
      [](const std::string& a, const std::string& b) { return std::stoul(a) < std::stoul(b); }));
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

}  // namespace
}  // namespace tessik::app::panel
