// The app's core link against the real tessikCore, started as the app starts it, with real
// peers on 127.0.0.1: python3's file server as the origin, microsocks, ss-server and tinyproxy
// as the profile's proxies. What the stand-in tests prove about the wire stays there; these
// cases are the ones where what the core does with the app's records matters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/core_events.h"
#include "core/core_runtime.h"
#include "core/helper_service.h"
#include "core/landing_proxy.h"
#include "core/message_layer.h"
#include "model/app_controller.h"
#include "model/app_database.h"
#include "model/app_log.h"
#include "model/credential_store.h"
#include "model/preferences.h"
#include "model/providers.h"
#include "model/qt_post.h"
#include "model/settings_store.h"
#include "testing/config_readback.h"
#include "testing/peers.h"
#include "testing/test_util.h"

namespace tessik::app::live_core_test {
namespace {

using namespace providers;
using testing::Peer;
using testing::TempDir;
using testing::waitFor;

const QString kCore = TESSIK_CORE_PATH;
const std::string kPassword = "live-secret";

template <class T>
T await(const async::Future<T>& f, int ms = 60000) {
  EXPECT_TRUE(waitFor([&] { return f.ready(); }, ms));
  return f.get();
}
void await(const async::Future<void>& f, int ms = 60000) {
  EXPECT_TRUE(waitFor([&] { return f.ready(); }, ms));
  f.get();
}

struct Messages : MessageLayer {
  std::vector<std::string> toasts;
  bool foreground = true;
  void showToast(const std::string& text) override { toasts.push_back(text); }
  void showMessageDialog(const std::string&, const std::string& m) override {
    toasts.push_back("dialog: " + m);
  }
  bool isForeground() const override { return foreground; }
};

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The small geo data a release ships: the core's default DNS settings name a site list and a
// country database, and the test machine must never download them.
void shipGeoData(const std::string& home) {
  const QString engine = QString(TESSIK_APP_DIR) + "/../engine/component";
  const QString protoDir = engine + "/geodata/testdata";
  const auto site = testing::runProgram(
      "protoc",
      {"--encode=tessik.geodata.test.GeoSiteList", "-I", protoDir, protoDir + "/geodata.proto"},
      60000,
      testing::readFileText(std::string(TESSIK_APP_DIR) + "/../tests/app/testdata/geosite.txtpb"));
  ASSERT_EQ(site.exitCode, 0) << site.err;
  writeFile(home + "/GeoSite.dat", site.out);
  const auto mmdb = testing::runProgram("perl", {engine + "/mmdb/testdata/write_mmdb.pl", "country",
                                                 QString::fromStdString(home + "/Country.mmdb")});
  ASSERT_EQ(mmdb.exitCode, 0) << mmdb.err;
}

// Deterministic content of a given size (the origin serves it, the test compares digests).
std::string patternBytes(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

std::string md5Hex(const std::string& text) {
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

bool portRefuses(std::uint16_t port) {
  QTcpSocket s;
  s.connectToHost(QHostAddress::LocalHost, port);
  return !s.waitForConnected(2000);
}

// The proxies and the origin every case uses; each started by the test and stopped by its pid.
struct Peers {
  TempDir dir;
  std::unique_ptr<Peer> origin, socks, shadowsocks;
  std::uint16_t originPort = 0, socksPort = 0, ssPort = 0;
  std::string big = patternBytes(10u << 20);
  std::string small = patternBytes(300000);

  Peers() {
    writeFile(dir.file("www/big.bin"), big);
    writeFile(dir.file("www/small.bin"), small);
    writeFile(dir.file("www/tiny.txt"), "ok");
    origin = Peer::start("/usr/bin/python3",
                         {testing::interopPeers(), "http", QString::fromStdString(dir.file("www"))},
                         dir.file("origin.log"));
    if (origin) originPort = origin->waitPortLine().value_or(0);
    socksPort = testing::freeLoopbackPort();
    socks = Peer::start("microsocks", {"-i", "127.0.0.1", "-p", QString::number(socksPort)},
                        dir.file("microsocks.log"));
    ssPort = testing::freeLoopbackPort();
    shadowsocks = Peer::start("ss-server",
                              {"-s", "127.0.0.1", "-p", QString::number(ssPort), "-k",
                               QString::fromStdString(kPassword), "-m", "aes-128-gcm"},
                              dir.file("ss-server.log"));
  }
  bool ready() const {
    return origin && socks && shadowsocks && originPort != 0 && testing::waitAccepting(socksPort) &&
           testing::waitAccepting(ssPort);
  }
  std::string url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(originPort) + "/" + file;
  }
  // Serves a provider document at /<name>.
  void serve(const std::string& name, const std::string& text) {
    writeFile(dir.file("www/" + name), text);
  }
};

// A profile: S (SOCKS5 to microsocks) and SS (to ss-server) in the selector PROXY.
std::string profileYaml(const Peers& p, const std::string& extra = {},
                        const std::string& rules = "  - MATCH,PROXY\n") {
  return "proxies:\n"
         "  - {name: S, type: socks5, server: 127.0.0.1, port: " +
         std::to_string(p.socksPort) +
         "}\n"
         "  - {name: SS, type: ss, server: 127.0.0.1, port: " +
         std::to_string(p.ssPort) + ", cipher: aes-128-gcm, password: " + kPassword +
         "}\n"
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [S, SS]}\n" +
         extra + "rules:\n" + rules;
}

// The app's side: database, state, settings and the runtime with the real core. A second
// object on the same home is the app started again.
struct App {
  const std::string home;
  std::shared_ptr<AppDatabase> db;
  state::Container c;
  AppController controller;
  state::Subscription keepSettings;
  state::Subscription keepSetupState;
  AppPaths paths;
  Messages messages;
  Preferences preferences;
  MemoryCredentialStore credentials;
  std::unique_ptr<CoreRuntime> runtime;

  App(const std::string& homeDir, std::uint16_t mixedPort,
      std::int64_t setupCallTimeoutMs = CoreRuntime::Options{}.setupCallTimeoutMs,
      HelperServiceClient* helper = nullptr)
      : home(homeDir),
        db(std::make_shared<AppDatabase>(home + "/database.sqlite", eventLoopPost())),
        c({state::overrideWithValue(appDatabaseProvider, db)}, eventLoopPost()),
        preferences(home + "/preferences.json") {
    controller.attach(c);
    paths.completeSupport(home);
    paths.completeTemporary(home);
    paths.completeDownloads(std::nullopt);
    // The stored settings document, as the shell loads it at start and saves each change.
    bool loaded = false;
    loadSettings(preferences, credentials, [&](std::expected<Config, std::string> stored) {
      if (stored) {
        c.set(currentProfileIdProvider, stored->currentProfileId);
        c.set(appSettingProvider, stored->appSettingProps);
        c.set(patchKorvexConfigProvider, stored->patchKorvexConfig);
      }
      loaded = true;
    });
    waitFor([&] { return loaded; });
    keepSettings =
        c.listen<Config>(configProvider, [this](const std::optional<Config>&, const Config& next) {
          saveConfig(preferences, next);
        });
    keepSetupState = c.listen<std::optional<SetupState>>(
        currentSetupStateProvider,
        [](const std::optional<std::optional<SetupState>>&, const std::optional<SetupState>&) {});
    c.update(patchKorvexConfigProvider, [mixedPort](const KorvexConfig& k) {
      return copyWith(k, set(&KorvexConfig::mixedPort, Int(mixedPort)));
    });
    CoreRuntime::Options o;
    o.container = &c;
    o.paths = &paths;
    o.messages = &messages;
    o.preferences = &preferences;
    o.credentials = &credentials;
    o.core = {kCore.toStdString(), {}};
    o.setupCallTimeoutMs = setupCallTimeoutMs;
    o.helper = helper;
    runtime = std::make_unique<CoreRuntime>(o);
  }
  ~App() {
    if (runtime) await(runtime->destroyCore());
  }
  CoreController& core() { return runtime->controller(); }
  std::optional<qint64> corePid() { return core().connection().localCorePid(); }
  void addProfile(Int id, const std::string& yaml) {
    Profile p;
    p.id = id;
    p.label = "P" + std::to_string(id);
    controller.addProfile(p);
    writeFile(await(paths.profileFilePathById(id)), yaml);
    // The list follows the database's watch: a reading of the table taken before the row was
    // stored can still arrive and drop the profile for a moment, and a start in that moment
    // sets the core up without it. A user sees the profile listed before pressing start.
    waitFor([&] {
      const auto stored = c.read(profilesStreamProvider).value;
      return stored && std::any_of(stored->begin(), stored->end(),
                                   [&](const Profile& q) { return q.id == id; });
    });
  }
  void addRule(Int profileId, Int ruleId, const std::string& text) {
    ASSERT_TRUE(db->runBatchSync([&](Batch& b) {
      b.upsert(ruleToRow(Rule{ruleId, text, {}}));
      b.upsert(profileRuleLinkToRow(ProfileRuleLink{profileId, ruleId, RuleScene::added, "a"}));
    }));
  }
  std::string configText() { return testing::readFileText(home + "/config.yaml"); }
  // From cold, as the start switch does it; the mixed port answers afterwards.
  void start() {
    await(runtime->handleStatusChange(true));
    ASSERT_EQ(c.read(coreStatusProvider), CoreStatus::connected) << toasts();
  }
  // The Logcat switch, as a user turns it on: the core's log lines reach the list.
  void openLogs() {
    c.update(appSettingProvider, [](const AppSettingProps& a) {
      return copyWith(a, set(&AppSettingProps::openLogs, true));
    });
  }
  bool logged(const std::string& part) {
    for (const auto& log : c.read(logsProvider))
      if (log.payload.find(part) != std::string::npos) return true;
    return false;
  }
  std::string toasts() const {
    std::string all;
    for (const auto& t : messages.toasts) all += t + "\n";
    return all;
  }
};

// One fetch through the app's port by curl; its body, or why not.
struct Fetch {
  int exitCode = -1;
  std::string body;
};
Fetch curlThrough(const std::vector<QString>& proxyArgs, const std::string& url) {
  QStringList args{"-sS", "-m", "30", "--noproxy", ""};
  for (const auto& a : proxyArgs) args << a;
  args << QString::fromStdString(url);
  const auto r = testing::runProgram("curl", args, 60000);
  return {r.exitCode, r.out};
}
QStringList httpProxy(std::uint16_t port) {
  return {"-x", "http://127.0.0.1:" + QString::number(port)};
}
QStringList socksProxy(std::uint16_t port) {
  return {"--socks5-hostname", "127.0.0.1:" + QString::number(port)};
}
Fetch fetch(const QStringList& proxy, const std::string& url) {
  return curlThrough(std::vector<QString>(proxy.begin(), proxy.end()), url);
}

// The process ids that own established connections to 127.0.0.1:port (ss -tnp).
std::string connectionOwners(std::uint16_t port) {
  const auto r = testing::runProgram(
      "ss", {"-tnpH", "state", "established", "dst", "127.0.0.1:" + QString::number(port)});
  return r.out;
}

// A client that opens a tunnel through the app's HTTP port to the origin and holds it: the
// first line it prints is the proxy's status code.
std::unique_ptr<Peer> holdTunnel(const TempDir& dir, std::uint16_t mixed, std::uint16_t origin,
                                 const std::string& name) {
  const QString script = QString(R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", %1))
s.sendall(b"CONNECT 127.0.0.1:%2 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    d = s.recv(4096)
    if not d:
        print("0", flush=True)
        sys.exit(1)
    head += d
print(head.split()[1].decode(), flush=True)
s.recv(1)
)")
                             .arg(mixed)
                             .arg(origin);
  return Peer::start("/usr/bin/python3", {"-c", script}, dir.file(name));
}

class LiveCore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"microsocks", "ss-server", "curl", "ss", "protoc"}) {
      if (testing::runProgram("sh", {"-c", QString("command -v ") + tool}).exitCode != 0)
        GTEST_SKIP() << tool << " is not installed";
    }
    peers = std::make_unique<Peers>();
    ASSERT_TRUE(peers->ready());
    shipGeoData(home.path());
    mixedPort = testing::freeLoopbackPort();
    app = std::make_unique<App>(home.path(), mixedPort);
  }
  void TearDown() override {
    app.reset();
    peers.reset();
  }

  TempDir home;
  std::unique_ptr<Peers> peers;
  std::uint16_t mixedPort = 0;
  std::unique_ptr<App> app;
};

// The records the app writes are the ones the core reads, and the core's group listing reads
// into the app's records.
TEST_F(LiveCore, ChannelRecordsReadBothWays) {
  app->addProfile(7, profileYaml(*peers));
  await(app->runtime->connectCore());
  ASSERT_EQ(app->c.read(coreStatusProvider), CoreStatus::connected) << app->toasts();
  EXPECT_FALSE(await(app->core().getIsInit()));
  await(app->runtime->initCoreIfNeeded());
  EXPECT_TRUE(await(app->core().getIsInit()));

  await(app->runtime->applyProfile(true));
  EXPECT_EQ(app->toasts(), "");
  EXPECT_EQ(await(app->core().sendUpdateConfig(app->c.read(updateParamsProvider))), "");

  const ProxiesData data = await(app->core().getProxies());
  ASSERT_TRUE(data.proxies.find("PROXY")) << dumpJson(toJson(data));
  const auto groups = groupsOf(data);
  const auto proxy =
      std::find_if(groups.begin(), groups.end(), [](const Group& g) { return g.name == "PROXY"; });
  ASSERT_NE(proxy, groups.end());
  EXPECT_EQ(proxy->type, GroupType::Selector);
  EXPECT_EQ(proxy->now, "S");
  std::vector<std::string> names;
  for (const auto& p : proxy->all) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"S", "SS"}));
  // The app's own refresh lists the same group.
  ASSERT_TRUE(waitFor([&] {
    for (const auto& g : app->c.read(groupsProvider))
      if (g.name == "PROXY") return true;
    return false;
  }));
}

// Connections through the app's SOCKS side, one after the other, each closed once the tunnel
// stands (the core reports each as a new request).
void openTunnels(int count, std::uint16_t mixed, std::uint16_t origin) {
  const QString script = QString(R"(
import socket, struct, sys
for _ in range(%1):
    s = socket.create_connection(("127.0.0.1", %2))
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", %3))
    assert s.recv(10)[1] == 0
    s.sendall(b"GET /tiny.txt HTTP/1.0\r\n\r\n")
    while s.recv(4096):
        pass
    s.close()
)")
                             .arg(count)
                             .arg(mixed)
                             .arg(origin);
  const auto r = testing::runProgram("/usr/bin/python3", {"-c", script}, 120000);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::string pidText(qint64 pid) {
  return "pid=" + std::to_string(pid) + ",";
}

// Whether a connection to the port shows up owned as `owner` names it (the far side may still be
// dialling when the client's tunnel already stands).
bool ownedBy(std::uint16_t port, const std::string& owner) {
  return waitFor([&] { return connectionOwners(port).find(owner) != std::string::npos; });
}

// From cold to fetching through the app's port; what config.yaml holds; the core's events in
// the providers; stop.
TEST_F(LiveCore, ProfileFromColdThroughTheAppsPort) {
  peers->serve("provider.yaml", "proxies:\n  - {name: PS, type: socks5, server: 127.0.0.1, port: " +
                                    std::to_string(peers->socksPort) + "}\n");
  const std::string providerUrl = peers->url("provider.yaml");
  // Names a YAML reader would take for another type, non-ASCII and a line separator: members
  // of no group, so only the readers see them.
  const std::string tricky =
      "  - {name: 'yes', type: socks5, server: 127.0.0.1, port: 9}\n"
      "  - {name: '~', type: socks5, server: 127.0.0.1, port: 9}\n"
      "  - {name: '1080', type: socks5, server: 127.0.0.1, port: 9}\n"
      "  - {name: '1e5', type: socks5, server: 127.0.0.1, port: 9}\n"
      "  - {name: 'a: b', type: socks5, server: 127.0.0.1, port: 9}\n"
      "  - {name: \"Ünï\\u2028x\", type: socks5, server: 127.0.0.1, port: 9}\n";
  // Rejected before any dial: the names and addresses in their log lines never leave the host.
  std::string yaml = profileYaml(
      *peers,
      "proxy-providers:\n  remote:\n    type: http\n    url: " + providerUrl +
          "\n    interval: 0\n    path: ./remote.yaml\n",
      "  - DOMAIN,masked.example.test,REJECT\n  - IP-CIDR,198.51.100.0/24,REJECT,no-resolve\n"
      "  - MATCH,PROXY\n");
  yaml.insert(yaml.find("proxy-providers:"),
              "  - {name: FROMREMOTE, type: select, use: [remote]}\n");
  yaml.insert(yaml.find("proxy-groups:"), tricky);
  app->addProfile(7, yaml);
  app->addRule(7, 100, "DOMAIN,added.test,match");
  // The user's log level: every line the core writes at info and above.
  app->c.update(patchKorvexConfigProvider, [](const KorvexConfig& k) {
    return copyWith(k, set(&KorvexConfig::logLevel, LogLevel::info));
  });
  app->runtime->attachObservers();
  app->start();
  ASSERT_TRUE(testing::waitAccepting(mixedPort));

  // Both sides of the mixed port carry the files unchanged, and microsocks (S, the selector's
  // first) owns the connection to the origin.
  for (const auto& proxy : {httpProxy(mixedPort), socksProxy(mixedPort)}) {
    const Fetch f = fetch(proxy, peers->url("small.bin"));
    ASSERT_EQ(f.exitCode, 0) << proxy.join(" ").toStdString();
    EXPECT_TRUE(f.body == peers->small) << proxy.join(" ").toStdString();
  }
  {
    auto held = holdTunnel(peers->dir, mixedPort, peers->originPort, "hold.log");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->waitPortLine(), 200);
    EXPECT_TRUE(ownedBy(peers->originPort, pidText(peers->socks->pid())))
        << connectionOwners(peers->originPort);
  }

  // config.yaml: private, read the same by openssl + python3's YAML reader and by the core.
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json byPython =
      parseJson(testing::yamlAsJson(testing::decryptWithOpenssl(app->configText()))).value();
  const Json byCore = await(app->core().getProfileConfig(home.path() + "/config.yaml"));
  ASSERT_TRUE(byPython.contains("rules")) << dumpJson(byPython);
  EXPECT_EQ(byPython["rules"].front(), "DOMAIN,added.test,PROXY");
  EXPECT_EQ(byPython["rules"], byCore["rules"]);
  EXPECT_EQ(byPython["mixed-port"], mixedPort);
  std::vector<std::string> wantNames{"S", "SS", "yes", "~", "1080", "1e5", "a: b", "Ünï\u2028x"};
  for (const Json* doc : {&byPython, &byCore}) {
    std::vector<std::string> names;
    for (const auto& p : (*doc)["proxies"]) names.push_back(p["name"].get<std::string>());
    EXPECT_EQ(names, wantNames);
  }
  const std::string providerFile =
      home.path() + "/profiles/providers/7/proxies/" + md5Hex(providerUrl);
  EXPECT_EQ(byPython["proxy-providers"]["remote"]["path"], providerFile);
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(providerFile); }));

  // Events. New connections reach the list with their chain.
  struct Heard : CoreEventListener {
    int requests = 0;
    void onLog(const Log&) override {}
    void onDelay(const Delay&) override {}
    void onRequest(const TrackerInfo&) override { ++requests; }
    void onLoaded(const std::string&) override {}
    void onCrash(const std::string&) override {}
  } heard;
  app->runtime->dispatcher().addListener(&heard);
  const std::size_t before = app->c.read(requestsProvider).size();
  openTunnels(150, mixedPort, peers->originPort);
  ASSERT_TRUE(waitFor([&] { return app->c.read(requestsProvider).size() >= before + 150; }, 30000))
      << before << " then " << app->c.read(requestsProvider).size() << ", heard " << heard.requests;
  app->runtime->dispatcher().removeListener(&heard);
  EXPECT_EQ(app->c.read(requestsProvider).back().chains, (std::vector<std::string>{"S", "PROXY"}));

  // A latency test: the pushed result is stored times 0.3.
  const std::string testUrl = peers->url("small.bin");
  const Delay d = await(app->core().testProxyDelay("S", testUrl));
  ASSERT_TRUE(d.value && *d.value > 0) << dumpJson(toJson(d));
  EXPECT_TRUE(waitFor([&] {
    const DelayMap map = app->c.read(delayDataSourceProvider);
    const auto* inner = map.find(testUrl);
    const auto* v = inner ? inner->find("S") : nullptr;
    return v && *v == storedDelay(d.value);
  }));

  // Logs once asked for, masked.
  app->openLogs();
  const auto logged = [&](const std::string& part) { return app->logged(part); };
  // Public names and addresses are masked; loopback ones stay readable.
  ASSERT_TRUE(waitFor([&] {
    fetch(socksProxy(mixedPort), "http://masked.example.test/");
    fetch(socksProxy(mixedPort), "http://198.51.100.7/");
    fetch(socksProxy(mixedPort), "http://127.0.0.1:1/");
    return logged("***") && logged("*.*.*.*") && logged("127.0.0.1:1 ");
  }));
  EXPECT_FALSE(logged("masked.example.test"));
  EXPECT_FALSE(logged("198.51.100.7"));
  // Each error line (none is a configuration-file form here) is one toast.
  std::size_t errors = 0;
  for (const auto& log : app->c.read(logsProvider)) {
    if (log.logLevel == LogLevel::error) ++errors;
  }
  EXPECT_EQ(app->messages.toasts.size(), errors) << app->toasts();
  app->messages.toasts.clear();

  // A download of 10 MB shows in the totals.
  const Fetch big = fetch(socksProxy(mixedPort), peers->url("big.bin"));
  ASSERT_EQ(big.exitCode, 0);
  EXPECT_TRUE(big.body == peers->big);
  EXPECT_TRUE(
      waitFor([&] { return app->c.read(totalTrafficProvider).down.asDouble() >= 10 << 20; }, 20000))
      << app->c.read(totalTrafficProvider).down.asDouble();

  // Stop: the port refuses, the totals are zero, the same core keeps running.
  const auto pid = app->corePid();
  await(app->runtime->handleStatusChange(false));
  EXPECT_TRUE(portRefuses(mixedPort));
  EXPECT_EQ(app->c.read(totalTrafficProvider).down.asDouble(), 0);
  EXPECT_EQ(app->corePid(), pid);
  EXPECT_EQ(app->toasts(), "");
}

// The chosen proxy is stored with the profile: a killed core and a new app process both come
// back on it.
TEST_F(LiveCore, ChosenProxyOutlivesTheCoreAndTheApp) {
  app->addProfile(7, profileYaml(*peers));
  app->runtime->attachObservers();
  app->start();
  app->controller.updateCurrentSelectedMap("PROXY", "SS");
  EXPECT_EQ(await(app->core().changeProxy(ChangeProxyParams{"PROXY", "SS"})), "");
  const auto selectedOnDisk = [&] {
    return testing::sqliteShell(home.path() + "/database.sqlite",
                                "SELECT selected_map FROM profiles WHERE id = 7");
  };
  ASSERT_TRUE(waitFor([&] { return selectedOnDisk().find("\"SS\"") != std::string::npos; }))
      << selectedOnDisk();
  const auto onShadowsocks = [&] {
    auto held = holdTunnel(peers->dir, mixedPort, peers->originPort, "hold.log");
    if (!held || held->waitPortLine() != 200) return false;
    return ownedBy(peers->originPort, pidText(peers->shadowsocks->pid()));
  };
  EXPECT_TRUE(onShadowsocks());

  // Killed cores: a toast only while the window is in front; each start brings a new core,
  // still on SS.
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    app->messages.toasts.clear();
    app->messages.foreground = foreground;
    const auto pid = app->corePid();
    ASSERT_TRUE(pid);
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    ASSERT_TRUE(
        waitFor([&] { return app->c.read(coreStatusProvider) == CoreStatus::disconnected; }));
    EXPECT_EQ(app->toasts(), foreground ? "socket done\n" : "");
    app->start();
    ASSERT_TRUE(app->corePid());
    EXPECT_NE(*app->corePid(), *pid);
    ASSERT_TRUE(testing::waitAccepting(mixedPort));
    EXPECT_TRUE(onShadowsocks());
  }

  // A new app process on the same home. The old app gives its core 2 s to end, then kills it
  // without waiting: a loaded machine takes longer to end a sanitizer build, and until its end
  // the old core holds the mixed port the new one is to bind. A new app started by a user meets
  // no such core; this one waits for it to be gone.
  const auto lastCore = app->corePid();
  ASSERT_TRUE(lastCore);
  app.reset();
  ASSERT_TRUE(waitFor([&] { return testing::processGone(*lastCore); }, 60000));
  app = std::make_unique<App>(home.path(), mixedPort);
  app->runtime->attachObservers();
  ASSERT_TRUE(waitFor([&] { return app->c.read(currentProfileProvider).has_value(); }));
  app->start();
  ASSERT_TRUE(testing::waitAccepting(mixedPort));
  EXPECT_TRUE(onShadowsocks());
}

// A running proxy's traffic, its connections and its log lines reach their providers, the
// app's own lines among them; the DNS server of a profile without a DNS section listens where
// allow-lan says (config.yaml decoded, and the socket the core really holds).
TEST_F(LiveCore, RunningProxyFillsTrafficConnectionsAndLogsAndHoldsItsDnsToLoopback) {
  const std::uint16_t dnsPort = testing::freeLoopbackPort();
  app->c.update(patchKorvexConfigProvider, [dnsPort](const KorvexConfig& k) {
    Dns dns = k.dns;
    dns.listen = "0.0.0.0:" + std::to_string(dnsPort);
    return copyWith(k, set(&KorvexConfig::dns, dns), set(&KorvexConfig::logLevel, LogLevel::info));
  });
  app->addProfile(7, profileYaml(*peers, {}, "  - MATCH,SS\n"));
  app->runtime->attachObservers();
  keepAppLogRecords(app->c, eventLoopPost());
  struct ResetSink {
    ~ResetSink() { setAppLogSink({}); }
  } resetSink;
  app->start();
  ASSERT_TRUE(testing::waitAccepting(mixedPort));
  app->openLogs();
  const auto logged = [&](const std::string& part) { return app->logged(part); };
  ASSERT_TRUE(waitFor([&] { return logged("[APP] setup ===>"); }));

  const std::string origin = "127.0.0.1:" + std::to_string(peers->originPort);
  const Fetch big = fetch(httpProxy(mixedPort), peers->url("big.bin"));
  ASSERT_EQ(big.exitCode, 0);
  EXPECT_TRUE(big.body == peers->big);
  EXPECT_TRUE(
      waitFor([&] { return app->c.read(totalTrafficProvider).down.asDouble() >= 10 << 20; }, 20000))
      << app->c.read(totalTrafficProvider).down.asDouble();
  // A sample is the core's count of the last whole second before the app asks (every 2 s). A
  // download on loopback is over within milliseconds, so a sample caught one only by luck: on a
  // loaded machine, whose fetches lie more than a second apart, hardly ever. An origin that
  // paces its body (1 MB/s) keeps the traffic going through every second the app samples.
  {
    auto paced = Peer::start("/usr/bin/python3",
                             {testing::interopPeers(), "http",
                              QString::fromStdString(peers->dir.file("www")), "1000000"},
                             peers->dir.file("paced.log"));
    ASSERT_TRUE(paced);
    const auto pacedPort = paced->waitPortLine();
    ASSERT_TRUE(pacedPort);
    auto download = Peer::start("curl",
                                {"-sS", "-o", "/dev/null", "--noproxy", "", "--socks5-hostname",
                                 "127.0.0.1:" + QString::number(mixedPort),
                                 "http://127.0.0.1:" + QString::number(*pacedPort) + "/big.bin"},
                                home.file("paced-download.log"));
    ASSERT_TRUE(download);
    EXPECT_TRUE(waitFor(
        [&] {
          for (const auto& sample : app->c.read(trafficsProvider))
            if (sample.down.asDouble() > 0) return true;
          return false;
        },
        20000))
        << download->log();
  }
  EXPECT_TRUE(waitFor([&] {
    for (const auto& t : app->c.read(requestsProvider))
      if (t.metadata.destinationPort == std::to_string(peers->originPort) &&
          t.chains == std::vector<std::string>{"SS"})
        return true;
    return false;
  }));
  EXPECT_TRUE(waitFor([&] { return logged(origin) && logged("using SS"); }))
      << app->c.read(logsProvider).size() << " lines";

  // allow-lan off, then on: the written address and the core's socket agree.
  const auto udpListeners = [&] {
    return testing::runProgram("ss", {"-ulnpH", "sport", "= :" + QString::number(dnsPort)}).out;
  };
  const std::string core = pidText(*app->corePid());
  for (const bool allowLan : {false, true}) {
    SCOPED_TRACE(allowLan);
    app->c.update(patchKorvexConfigProvider, [allowLan](const KorvexConfig& k) {
      return copyWith(k, set(&KorvexConfig::allowLan, allowLan));
    });
    await(app->runtime->applyProfile(true));
    const Json written =
        parseJson(testing::yamlAsJson(testing::decryptWithOpenssl(app->configText()))).value();
    const std::string want = (allowLan ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(dnsPort);
    EXPECT_EQ(written["dns"]["listen"], want);
    EXPECT_EQ(written["allow-lan"], allowLan);
    EXPECT_TRUE(waitFor([&] {
      const std::string out = udpListeners();
      return out.find(want) != std::string::npos && out.find(core) != std::string::npos;
    })) << udpListeners();
  }
  EXPECT_EQ(app->toasts(), "");
}

// With the system proxy on, connections come the moment a Start has opened the port. The
// engine closes any that arrive while it takes a setup, so none may follow the start: every
// connection of the first two seconds after a Start (core connected) is carried.
TEST_F(LiveCore, EveryConnectionRightAfterAStartIsCarried) {
  app->addProfile(7, profileYaml(*peers, {}, "  - MATCH,DIRECT\n"));
  app->runtime->attachObservers();
  app->start();
  ASSERT_TRUE(testing::waitAccepting(mixedPort));
  app->c.set(initProvider, true);
  await(app->runtime->handleStatusChange(false));

  // Four clients, each fetching through the SOCKS5 side of the port, one connection after
  // another, for two seconds: the count of fetches carried and of those that were not.
  const QString client = QString(R"(
import socket, struct, sys, threading, time
ok, bad, lock = [0], [0], threading.Lock()
def fetch():
    s = socket.create_connection(("127.0.0.1", %1), timeout=5)
    try:
        s.sendall(b"\x05\x01\x00")
        if s.recv(2) != b"\x05\x00": return False
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", %2))
        head = s.recv(10)
        if len(head) < 2 or head[1] != 0: return False
        s.sendall(b"GET /tiny.txt HTTP/1.0\r\nHost: x\r\n\r\n")
        body = b""
        while True:
            d = s.recv(4096)
            if not d: break
            body += d
        return body.endswith(b"ok")
    except OSError:
        return False
    finally:
        s.close()
def run():
    end = time.monotonic() + 2
    while time.monotonic() < end:
        r = fetch()
        with lock:
            (ok if r else bad)[0] += 1
threads = [threading.Thread(target=run) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print("carried", ok[0], "lost", bad[0], flush=True)
)")
                             .arg(mixedPort)
                             .arg(peers->originPort);
  await(app->runtime->handleStatusChange(true));
  ASSERT_TRUE(app->c.read(isStartProvider)) << app->toasts();
  const auto clients = Peer::start("/usr/bin/python3", {"-c", client}, home.file("clients.log"));
  ASSERT_TRUE(clients);
  // The event loop runs meanwhile: whatever the Start left behind happens under the clients.
  ASSERT_TRUE(waitFor([&] { return clients->log().find("carried") != std::string::npos; }, 20000))
      << clients->log();
  const std::string result = clients->log();
  EXPECT_NE(result.find("lost 0\n"), std::string::npos) << result;
  EXPECT_EQ(result.find("carried 0 "), std::string::npos) << result;
  EXPECT_EQ(app->toasts(), "");
}

// A setup that fails shows why and leaves the running configuration (and, where the app found
// out first, config.yaml) as it was.
TEST_F(LiveCore, FailedSetupsKeepTheRunningConfiguration) {
  app->addProfile(7, profileYaml(*peers));
  app->start();
  ASSERT_TRUE(testing::waitAccepting(mixedPort));
  const std::string profilePath = await(app->paths.profileFilePathById(7));
  const std::string scriptPath = await(app->paths.scriptFilePath(55));
  ASSERT_TRUE(app->db->runBatchSync([](Batch& b) {
    b.upsert(scriptToRow(Script{55, "text", {}}));
  }));
  const struct {
    const char* name;
    std::string profile;
    std::string script;  // a profile overwritten by this script, when given
    bool configKept;
    std::string toast;  // a part of the one toast
  } cases[] = {
      {"a rule names a missing proxy",
       profileYaml(*peers, {}, "  - MATCH,NOWHERE\n"),
       {},
       false,
       "proxy [NOWHERE] not found"},
      {"the core cannot parse the profile",
       "proxies: [\n",
       {},
       true,
       "the core could not read the profile " + profilePath},
      {"the script returns a text", profileYaml(*peers), "function main(config) { return 'x'; }",
       true, "not a map"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string before = app->configText();
    writeFile(profilePath, k.profile);
    Profile p = *app->c.read(currentProfileProvider);
    p.overwriteType = k.script.empty() ? OverwriteType::standard : OverwriteType::script;
    p.scriptId = k.script.empty() ? std::optional<Int>() : std::optional<Int>(55);
    writeFile(scriptPath, k.script);
    app->controller.setProfile(p);
    ASSERT_TRUE(waitFor([&] {
      const auto s = app->c.read(currentSetupStateProvider);
      return s && s->overwriteType == p.overwriteType && s->script.has_value() == !k.script.empty();
    }));
    app->messages.toasts.clear();
    await(app->runtime->applyProfile(true));
    ASSERT_EQ(app->messages.toasts.size(), 1u) << app->toasts();
    EXPECT_NE(app->messages.toasts[0].find(k.toast), std::string::npos) << app->toasts();
    if (k.configKept) {
      EXPECT_EQ(app->configText(), before);
    }
    const Fetch f = fetch(httpProxy(mixedPort), peers->url("small.bin"));
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_TRUE(f.body == peers->small);
  }
}

// A core that stops answering (SIGSTOP) fails the setup within the setup's own time-out: one
// toast, config.yaml and the running configuration as they were, the proxy still started; once
// it runs again it carries as before. Destroy ends it even while a setup waits on it.
TEST_F(LiveCore, ASetupAgainstAStoppedCoreFails) {
  app.reset();
  app = std::make_unique<App>(home.path(), mixedPort, 5000);
  app->addProfile(7, profileYaml(*peers));
  app->start();
  ASSERT_TRUE(testing::waitAccepting(mixedPort));
  const std::string before = app->configText();
  const auto pid = app->corePid();
  ASSERT_TRUE(pid);
  // A change that would give a new file.
  app->addRule(7, 100, "DOMAIN,added.test,match");

  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
  app->messages.toasts.clear();
  EXPECT_FALSE(await(app->runtime->applyProfile(true)));
  ASSERT_EQ(app->messages.toasts.size(), 1u) << app->toasts();
  EXPECT_EQ(app->messages.toasts[0], "the core did not answer getConfig");
  EXPECT_EQ(app->configText(), before);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGCONT), 0);
  const Fetch f = fetch(httpProxy(mixedPort), peers->url("small.bin"));
  EXPECT_EQ(f.exitCode, 0);
  EXPECT_TRUE(f.body == peers->small);
  EXPECT_TRUE(app->c.read(isStartProvider));
  EXPECT_EQ(app->corePid(), pid);

  // Stopped again with a setup waiting on it: destroy does not wait for either.
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
  const auto waiting = app->runtime->applyProfile(true);
  await(app->runtime->destroyCore());
  EXPECT_TRUE(waitFor([&] { return testing::processGone(*pid); }, 5000));
  EXPECT_FALSE(await(waiting));
}

// No core outlives the app: a killed test program takes its core along, and destroy ends a core
// that no longer answers.
TEST_F(LiveCore, NoCoreOutlivesTheApp) {
  QProcess holder;
  holder.start(QCoreApplication::applicationFilePath(), {"--child", "core-holder", kCore});
  ASSERT_TRUE(waitFor([&] { return holder.canReadLine(); }, 30000))
      << holder.readAllStandardError().toStdString();
  const qint64 heldPid = holder.readLine().trimmed().toLongLong();
  ASSERT_GT(heldPid, 0);
  ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
  holder.waitForFinished(5000);
  EXPECT_TRUE(waitFor([&] { return testing::processGone(heldPid); }, 5000));

  app->addProfile(7, profileYaml(*peers));
  app->start();
  const auto pid = app->corePid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
  await(app->runtime->destroyCore());
  EXPECT_TRUE(waitFor([&] { return testing::processGone(*pid); }, 5000));
}

// A chain proxy the user chose carries every connection after the profile's node; turned off,
// the node reaches the origin itself; a stored choice that cannot be read stops the setup.
TEST_F(LiveCore, ChainProxyIsNeverBypassed) {
  if (testing::runProgram("sh", {"-c", "command -v tinyproxy"}).exitCode != 0)
    GTEST_SKIP() << "tinyproxy is not installed";
  // Landings: microsocks asking for a user and password, and tinyproxy.
  const std::uint16_t socksLanding = testing::freeLoopbackPort();
  auto landing = Peer::start("microsocks",
                             {"-i", "127.0.0.1", "-p", QString::number(socksLanding), "-u",
                              "home-user", "-P", "home-pass"},
                             peers->dir.file("landing.log"));
  ASSERT_TRUE(landing && testing::waitAccepting(socksLanding));
  const std::uint16_t httpLanding = testing::freeLoopbackPort();
  writeFile(peers->dir.file("tinyproxy.conf"),
            "Port " + std::to_string(httpLanding) +
                "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Critical\n");
  auto tiny = Peer::start("tinyproxy",
                          {"-d", "-c", QString::fromStdString(peers->dir.file("tinyproxy.conf"))},
                          peers->dir.file("tinyproxy.log"));
  ASSERT_TRUE(tiny && testing::waitAccepting(httpLanding));

  app->addProfile(7, "proxies:\n  - {name: SS, type: ss, server: 127.0.0.1, port: " +
                         std::to_string(peers->ssPort) +
                         ", cipher: aes-128-gcm, password: " + kPassword +
                         "}\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [SS]}\n"
                         "rules:\n  - MATCH,PROXY\n");
  const auto choose = [&](std::optional<std::string> active) {
    LandingProxySettings settings;
    settings.activeId = std::move(active);
    settings.items = {
        {"home", "Home", "127.0.0.1", socksLanding, "home-user", "home-pass", "socks5"},
        {"web", "Web", "127.0.0.1", httpLanding, "", "", "http"}};
    await(saveLandingProxySettings(app->preferences, app->credentials, settings));
  };
  // Whether the origin connection of a tunnel through the app belongs to `owner`.
  const auto originOwnedBy = [&](const std::string& owner) {
    auto held = holdTunnel(peers->dir, mixedPort, peers->originPort, "hold.log");
    if (!held || held->waitPortLine() != 200) return false;
    return ownedBy(peers->originPort, owner);
  };

  choose("home");
  app->start();
  ASSERT_TRUE(testing::waitAccepting(mixedPort));
  EXPECT_EQ(app->preferences.getString(kLandingProxyKey)->find("home-pass"), std::string::npos);
  const Json written =
      parseJson(testing::yamlAsJson(testing::decryptWithOpenssl(app->configText()))).value();
  Json chained;
  for (const auto& p : written["proxies"])
    if (p["name"] == "SS \u2192 Home") chained = p;
  EXPECT_EQ(chained["dialer-proxy"], "SS");
  EXPECT_EQ(chained["username"], "home-user");
  bool hasGlobal = false;
  for (const auto& g : written["proxy-groups"]) hasGlobal = hasGlobal || g["name"] == "GLOBAL";
  EXPECT_TRUE(hasGlobal);
  // tessikCore -> ss-server -> microsocks -> origin.
  {
    auto held = holdTunnel(peers->dir, mixedPort, peers->originPort, "hold.log");
    ASSERT_TRUE(held);
    ASSERT_EQ(held->waitPortLine(), 200);
    EXPECT_TRUE(ownedBy(peers->originPort, pidText(landing->pid())))
        << connectionOwners(peers->originPort);
    EXPECT_TRUE(ownedBy(socksLanding, pidText(peers->shadowsocks->pid())))
        << connectionOwners(socksLanding);
  }

  const struct {
    const char* name;
    std::optional<std::string> active;
    std::string originOwner;
  } choices[] = {
      {"HTTP landing", "web", "\"tinyproxy\""},
      {"no landing", std::nullopt, pidText(peers->shadowsocks->pid())},
  };
  for (const auto& k : choices) {
    SCOPED_TRACE(k.name);
    choose(k.active);
    app->messages.toasts.clear();
    await(app->runtime->applyProfile(true));
    EXPECT_EQ(app->toasts(), "");
    EXPECT_TRUE(originOwnedBy(k.originOwner)) << connectionOwners(peers->originPort);
  }

  // A stored choice that cannot be read: the setup fails, nothing is written.
  const std::string before = app->configText();
  app->preferences.setString(kLandingProxyKey, "{\"activeId\": 5}");
  app->messages.toasts.clear();
  await(app->runtime->applyProfile(true));
  EXPECT_EQ(app->messages.toasts.size(), 1u) << app->toasts();
  EXPECT_EQ(app->configText(), before);
}

// ---- TUN through the helper service, inside a network namespace of its own ----------------
//
// The helper listens on fixed ports, so the case runs in a namespace the outer test makes: the
// same test program, started again under unshare with the inner case selected.

constexpr const char* kInsideNamespace = "TESSIK_TEST_INSIDE_NETNS";

// The service manager's test form: the real installation script into a temporary root, then
// the installed helper run as this test's child, as the unit would run it. Like a restart of
// a notify unit, the installation ends once the helper listens.
struct ChildServiceManager : ServiceManager {
  explicit ChildServiceManager(HelperLayout l) : layout(std::move(l)) {}
  ~ChildServiceManager() override {
    if (helper.state() != QProcess::NotRunning) {
      helper.kill();
      helper.waitForFinished(5000);
    }
  }
  async::Future<WindowsHelperServiceStatus> queryUnitState() override {
    auto state = helper.state() == QProcess::Running ? WindowsHelperServiceStatus::running
                 : installs > 0                      ? WindowsHelperServiceStatus::presence
                                                     : WindowsHelperServiceStatus::none;
    return async::Future<WindowsHelperServiceStatus>::ready(state);
  }
  async::Future<bool> installElevated(bool replace, unsigned uid) override {
    ++installs;
    const std::string installed = layout.programDir() + "/" + kHelperServiceName;
    const auto r = testing::runProgram(
        "/bin/sh", {"-c", kInstallScript, "sh", QString::fromStdString(layout.root),
                    TESSIK_HELPER_PATH, QString::number(uid), replace ? "1" : "0", "none",
                    QString::fromStdString(helperUnitText(installed))});
    if (r.exitCode != 0) {
      ADD_FAILURE() << r.err;
      return async::Future<bool>::ready(false);
    }
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("STATE_DIRECTORY", QString::fromStdString(layout.stateDir()));
    env.insert("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    env.remove("NOTIFY_SOCKET");
    helper.setProcessEnvironment(env);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    async::Promise<bool> listening;
    QObject::connect(&helper, &QProcess::readyRead, &helper, [this, listening] {
      output += helper.readAll().toStdString();
      if (!listening.done() && output.find("helper: listening on") != std::string::npos)
        listening.set(true);
    });
    QObject::connect(&helper, &QProcess::finished, &helper, [listening] {
      if (!listening.done()) listening.set(false);
    });
    helper.start(QString::fromStdString(installed), {});
    return listening.future();
  }
  HelperLayout layout;
  QProcess helper;
  std::string output;
  int installs = 0;
};

// The processes whose program lies under `dir` (the helper runs its copy of the core there).
std::vector<qint64> processesRunningFrom(const std::string& dir) {
  std::vector<qint64> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.string().rfind(dir + "/", 0) == 0) found.push_back(std::stoll(name));
  }
  return found;
}

qint64 parentOf(qint64 pid) {
  const std::string stat = testing::readFileText("/proc/" + std::to_string(pid) + "/stat");
  // "pid (name) state ppid ...": the name may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  qint64 ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

TEST(HelperInANamespace, TunMovesTheCoreToTheHelper) {
#ifndef TESSIK_HELPER_PATH
  GTEST_SKIP() << "the build makes no helper service";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and the helper need root";
  for (const char* tool : {"unshare", "ip", "setpriv", "systemd-analyze"}) {
    if (testing::runProgram("sh", {"-c", QString("command -v ") + tool}).exitCode != 0)
      GTEST_SKIP() << tool << " is not installed";
  }
  // The inner case's own assertions decide; its report is shown here.
  const auto r = testing::runProgram(
      "unshare",
      {"--net", "--", "sh", "-c", "ip link set lo up && exec env \"$@\"", "sh",
       QString(kInsideNamespace) + "=1", QCoreApplication::applicationFilePath(),
       "--gtest_filter=LiveCore.TunThroughTheHelperInsideANamespace"},
      280000);
  if (r.exitCode == 0 && r.out.find("[  SKIPPED ] 1 test") != std::string::npos)
    GTEST_SKIP() << "the inner case skipped:\n" << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
#endif
}

// Inside the namespace: an impostor as nobody holds the helper's first port and answers the
// right digest; two TUN switches at once install the helper once and move the core to it; the
// core is the helper's child and carries the proxy; a stop ends it through "/stop".
TEST_F(LiveCore, TunThroughTheHelperInsideANamespace) {
#ifndef TESSIK_HELPER_PATH
  GTEST_SKIP() << "the build makes no helper service";
#else
  if (!std::getenv(kInsideNamespace))
    GTEST_SKIP() << "run by HelperInANamespace.TunMovesTheCoreToTheHelper in its namespace";
  const std::string digest = testing::sha256OfFile(kCore.toStdString());
  QFile script(QString(TESSIK_APP_DIR) + "/core/testdata/helper_peer.py");
  ASSERT_TRUE(script.open(QIODevice::ReadOnly));
  auto impostor = Peer::start("setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                               "/usr/bin/python3", "-c", QString::fromUtf8(script.readAll()),
                               QString::fromStdString(digest), QString::number(kHelperPorts[0])},
                              peers->dir.file("impostor.log"));
  ASSERT_TRUE(impostor);
  ASSERT_EQ(impostor->waitPortLine(), kHelperPorts[0]) << impostor->log();

  TempDir root;
  ChildServiceManager manager(HelperLayout{root.path()});
  HttpService http;
  HelperServiceClient::Options ho;
  ho.http = &http;
  ho.manager = &manager;
  ho.expectedDigest = digest;
  ho.coreProgram = kCore.toStdString();
  ho.homeDir = home.path();
  ho.layout = manager.layout;
  ho.callTimeoutMs = 60000;
  HelperServiceClient client(ho);
  // Gone before the client it points at; a core the helper left behind is ended by its pid.
  struct Cleanup {
    std::unique_ptr<App>& app;
    const HelperLayout& layout;
    ~Cleanup() {
      app.reset();
      for (const qint64 pid : processesRunningFrom(layout.stateDir()))
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } cleanup{app, manager.layout};
  app.reset();
  app = std::make_unique<App>(home.path(), mixedPort, CoreRuntime::Options{}.setupCallTimeoutMs,
                              &client);
  app->addProfile(7, profileYaml(*peers));
  app->start();
  const auto direct = app->corePid();
  ASSERT_TRUE(direct);

  // The user turns TUN on; two switches reach the runtime at once.
  app->c.update(patchKorvexConfigProvider, [](const KorvexConfig& k) {
    return copyWith(k, set(&KorvexConfig::tun, copyWith(k.tun, set(&Tun::enable, true))));
  });
  const auto first = app->runtime->updateTun(true);
  const auto second = app->runtime->updateTun(true);
  EXPECT_TRUE(waitFor([&] { return first.ready() && second.ready(); }, 60000))
      << "helper: " << manager.output << "\ntoasts: " << app->toasts() << "\nstatus "
      << static_cast<int>(app->c.read(coreStatusProvider));
  for (const auto* f : {&first, &second}) {
    const auto r = await(*f);
    ASSERT_TRUE(r.isSuccess());
    EXPECT_EQ(r.data, std::optional<bool>(true));
  }
  EXPECT_EQ(manager.installs, 1);
  EXPECT_TRUE(app->c.read(realTunEnableProvider));
  EXPECT_EQ(http.helperPort, std::optional<std::uint16_t>(kHelperPorts[1]));

  // What the installation left: a private secret and a unit systemd accepts.
  struct stat st {};
  ASSERT_EQ(::stat(manager.layout.secretPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  const auto verify = testing::runProgram(
      "systemd-analyze", {"verify", QString::fromStdString(manager.layout.unitPath())});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  const std::string secret = testing::readFileText(manager.layout.secretPath());
  EXPECT_EQ(impostor->log().find(secret), std::string::npos) << impostor->log();

  // The direct core is gone; the one that serves is the helper's child and carries the proxy.
  EXPECT_TRUE(waitFor([&] { return testing::processGone(*direct); }, 5000));
  EXPECT_EQ(app->c.read(coreStatusProvider), CoreStatus::connected) << app->toasts();
  EXPECT_FALSE(app->corePid());
  std::vector<qint64> cores;
  ASSERT_TRUE(waitFor([&] {
    cores = processesRunningFrom(manager.layout.stateDir());
    return cores.size() == 1;
  }));
  EXPECT_EQ(parentOf(cores[0]), manager.helper.processId());
  ASSERT_TRUE(testing::waitAccepting(mixedPort));
  const Fetch f = fetch(httpProxy(mixedPort), peers->url("small.bin"));
  EXPECT_EQ(f.exitCode, 0);
  EXPECT_TRUE(f.body == peers->small);

  // Stop: "/stop" ends the helper's core; the helper itself keeps running.
  EXPECT_TRUE(await(app->core().stop(true)));
  EXPECT_TRUE(waitFor([&] { return testing::processGone(cores[0]); }, 10000));
  EXPECT_EQ(manager.helper.state(), QProcess::Running);
  EXPECT_EQ(impostor->log().find(secret), std::string::npos);
#endif
}

// A loaded HTTP provider is listed with its proxies. Off until the core reports its external
// providers (it answers "getExternalProviders" with an empty list so far).
TEST_F(LiveCore, LoadedProviderIsListed) {
  peers->serve("provider.yaml", "proxies:\n  - {name: PS, type: socks5, server: 127.0.0.1, port: " +
                                    std::to_string(peers->socksPort) + "}\n");
  std::string yaml = profileYaml(*peers, "proxy-providers:\n  remote:\n    type: http\n    url: " +
                                             peers->url("provider.yaml") +
                                             "\n    interval: 0\n    path: ./remote.yaml\n");
  yaml.insert(yaml.find("proxy-providers:"),
              "  - {name: FROMREMOTE, type: select, use: [remote]}\n");
  app->addProfile(7, yaml);
  app->runtime->attachObservers();
  app->start();
  EXPECT_TRUE(waitFor([&] {
    for (const auto& p : app->c.read(providersProvider))
      if (p.name == "remote" && p.count == 1) return true;
    return false;
  }));
}

}  // namespace
}  // namespace tessik::app::live_core_test
