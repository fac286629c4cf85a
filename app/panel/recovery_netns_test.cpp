// The recovery end to end across the two network namespaces tests/panel/recovery_netns.sh
// makes: the app and tessikCore in this one, the panel (HTTPS stand-in), a plain stand-in for
// the connectivity check and ss-server (the configuration's proxy) in the other, on its veth
// address. Once nftables rejects this namespace's connections to the panel, a request is sent
// again after 1, 2 and 3 s (a fake clock), then the API base is discovered once more, its probe
// through the embedded proxy on the real core, and the request arrives through ss-server.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <cstdio>
#include <cstdlib>

#include "model/app_log.h"
#include "panel/embedded_core.h"
#include "panel/panel_test_support.h"
#include "panel/recovery.h"
#include "panel/standin_testing.h"
#include "testing/config_readback.h"
#include "testing/peers.h"

namespace tessik::app::panel::recovery_netns_test {
namespace {

using testsupport::outcome;

constexpr std::uint16_t kSsPort = 8388;  // the peer namespace is the test's own
constexpr const char* kSsPassword = "netns-pass";

bool acceptsWithin(const std::string& host, std::uint16_t port, int timeoutMs) {
  return app::testing::waitFor(
      [&] {
        QTcpSocket socket;
        socket.connectToHost(QString::fromStdString(host), port);
        return socket.waitForConnected(200);
      },
      timeoutMs);
}

// Packets this namespace's nftables rule rejected (the panel's port), or -1.
long rejected() {
  const auto run = app::testing::runProgram("nft", {"list", "table", "inet", "tessik_recovery"});
  const auto at = run.out.find("packets ");
  if (run.exitCode != 0 || at == std::string::npos) return -1;
  return std::stol(run.out.substr(at + 8));
}

TEST(RecoveryNetns, ARejectedPanelIsReachedThroughTheEmbeddedProxyAndSsServer) {
  const char* ns = std::getenv("TESSIK_RECOVERY_PEER_NS");
  const char* ip = std::getenv("TESSIK_RECOVERY_PEER_IP");
  if (ns == nullptr || ip == nullptr) GTEST_SKIP() << "run by tests/panel/recovery_netns.sh";
  const std::string peerIp = ip;
  // Every step of the recovery in the output, for a run that fails.
  struct Logged {
    AppLogSink before = setAppLogSink([](AppLogLevel, std::string_view text) {
      std::fprintf(stderr, "[APP] %.*s\n", static_cast<int>(text.size()), text.data());
    });
    ~Logged() { setAppLogSink(before); }
  } logged;
  const app::testing::StandInPlace there{peerIp, ns};
  auto panelHost = app::testing::StandIn::start(true, 0, there);
  auto plain = app::testing::StandIn::start(false, 0, there);
  // The configuration source stays reachable (here, on this namespace's loopback): only the
  // panel host is cut off.
  auto source = app::testing::StandIn::start();
  ASSERT_TRUE(panelHost && plain && source);
  app::testing::TempDir dir;
  auto ss = app::testing::Peer::start(
      "ip",
      {"netns", "exec", ns, "ss-server", "-v", "-s", QString::fromStdString(peerIp), "-p",
       QString::number(kSsPort), "-k", kSsPassword, "-m", "aes-128-gcm"},
      dir.file("ss-server.log"));
  ASSERT_TRUE(ss && acceptsWithin(peerIp, kSsPort, 10000));

  testsupport::StartedCore live(dir.file("home"));
  ASSERT_EQ(live.start(), "yes");
  CoreController& core = *live.core;

  // The parts as the app joins them, the recovery's waits on a fake clock.
  auto clock = std::make_shared<FakeTimers>();
  MemoryCredentialStore secrets;
  std::unique_ptr<RemoteConfigService> config;
  EmbeddedProxy::Options e;
  e.core = makeEmbeddedProxyCore(core, live.paths, [] { return false; });
  e.queue = &core.setupQueue();
  e.connectivityUrl = plain->origin() + "/generate_204";
  e.currentConfig = [&] { return config->currentRemoteConfig(); };
  e.loadConfig = [&] { return config->loadRemoteConfig(); };
  EmbeddedProxy proxy(std::move(e));
  auto finder = [&](const std::string& url) { return proxy.findProxyForPanelRequest(url); };
  PanelApiClient panel(
      PanelApiClient::Options{nullptr, &secrets, clock, nullptr, finder, panelHost->caFile()});
  PanelSettings settings;
  settings.configSources = {source->origin() + "/cfg"};
  settings.extraCaFile = panelHost->caFile();
  config = std::make_unique<RemoteConfigService>(RemoteConfigService::Options{
      &panel, settings, finder, nullptr,
      [&](std::optional<std::string> url, std::optional<RemoteAppConfig> c) {
        return proxy.enableEmbeddedProxyFromConfig(std::move(url), std::move(c));
      },
      [&] { proxy.disableEmbeddedProxy(); }});
  PanelRecovery recovery(panel, *config, proxy);
  recovery.install();

  Json ssProxy = Json::object();
  ssProxy["name"] = "SS";
  ssProxy["type"] = "ss";
  ssProxy["server"] = peerIp;
  ssProxy["port"] = kSsPort;
  ssProxy["cipher"] = "aes-128-gcm";
  ssProxy["password"] = kSsPassword;
  const Json remote{{"host_source", "x"},
                    {"Customer", ""},
                    {"crisp", ""},
                    {"InviteLink", ""},
                    {"UpdateUrl", ""},
                    {"hosts", Json::array({panelHost->origin()})},
                    {"Carousel", Json::array()},
                    {"proxies", Json::array({ssProxy})}};
  source->route("GET /cfg", Json{{"text", remote.dump()}});
  panelHost->route("GET /api/v1/guest/comm/config", Json{{"json", {{"data", Json::object()}}}});
  panelHost->route("GET /api/v1/user/info", Json{{"json", {{"data", {{"email", "far@x"}}}}}});
  ASSERT_EQ(outcome(config->refreshConfigAndApiHost(),
                    [](bool b) { return std::string(b ? "found" : "not found"); }),
            "found");
  ASSERT_EQ(panel.apiBaseUrl(), panelHost->origin() + "/api/v1");
  panel.setTokenValue("T");

  // From here this namespace reaches the panel only through ss-server.
  const std::string rule =
      "table inet tessik_recovery {\n chain out {\n"
      "  type filter hook output priority 0;\n"
      "  ip daddr " +
      peerIp + " tcp dport " + std::to_string(panelHost->port()) +
      " counter reject with tcp reset\n }\n}\n";
  ASSERT_EQ(app::testing::runProgram("nft", {"-f", "-"}, 10000, rule).exitCode, 0);
  struct DropRule {
    ~DropRule() { app::testing::runProgram("nft", {"delete", "table", "inet", "tessik_recovery"}); }
  } dropRule;

  auto reply = panel.getUserInfo();
  // The first send and the re-sends after 1, 2 and 3 s, each rejected (the HTTP layer tries a
  // refused connection once more itself: count what one send costs).
  ASSERT_TRUE(app::testing::waitFor([&] { return clock->pending() > 0; }));
  const long perSend = rejected();
  ASSERT_GT(perSend, 0);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(app::testing::waitFor([&] { return clock->pending() > 0; }));
    EXPECT_EQ(rejected(), k * perSend) << "nothing is sent again before the wait ends";
    clock->advance(k * 1000 - 1);
    EXPECT_EQ(rejected(), k * perSend);
    clock->advance(1);
    if (k < 3) {
      ASSERT_TRUE(app::testing::waitFor([&] { return rejected() >= (k + 1) * perSend; }));
    }
  }
  EXPECT_EQ(outcome(
                reply, [](const UserInfoResponse& r) { return r.data.email; }, 60000),
            "far@x");
  EXPECT_TRUE(proxy.enabled());

  // The panel saw the re-discovery's probe and the request from ss-server's address only.
  app::testing::runProgram("nft", {"delete", "table", "inet", "tessik_recovery"});
  const auto probes = panelHost->requests("GET /api/v1/guest/comm/config");
  const auto infos = panelHost->requests("GET /api/v1/user/info");
  ASSERT_EQ(probes.size(), 2u) << "the first discovery's and the re-discovery's";
  EXPECT_EQ(probes[1]["peer"], peerIp);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0]["peer"], peerIp);
  EXPECT_NE(ss->log().find(std::to_string(panelHost->port())), std::string::npos) << ss->log();

  // config.yaml, decoded by independent tools, is the embedded configuration, keys in order.
  const std::string yaml =
      app::testing::decryptWithOpenssl(app::testing::readFileText(live.home + "/config.yaml"));
  EXPECT_EQ(testsupport::topLevelKeys(yaml), testsupport::kEmbeddedKeys) << yaml;
  const Json decoded = *parseJson(app::testing::yamlAsJson(yaml));
  EXPECT_EQ(decoded["proxies"][0]["server"], peerIp);
  EXPECT_EQ(outcome(core.destroy(), [](bool) { return std::string("gone"); }), "gone");
}

}  // namespace
}  // namespace tessik::app::panel::recovery_netns_test
