// The setup sequence against a stand-in core: what a setup writes to config.yaml and sends,
// and that a failed or refused setup shows why and leaves the file the core runs as it was.
#include "core/core_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/debouncer.h"
#include "core/message_layer.h"
#include "model/app_controller.h"
#include "model/app_database.h"
#include "model/db_rows.h"
#include "model/providers.h"
#include "model/qt_post.h"
#include "testing/config_readback.h"
#include "testing/test_util.h"

namespace tessik::app::core_runtime_test {
namespace {

using namespace providers;
using testing::TempDir;
using testing::waitFor;

const std::string kFakeCore = std::string(TESSIK_APP_DIR) + "/core/testdata/fake_core.py";

template <class T>
T await(const async::Future<T>& f) {
  EXPECT_TRUE(waitFor([&] { return f.ready(); }, 20000));
  return f.get();
}
void await(const async::Future<void>& f) {
  EXPECT_TRUE(waitFor([&] { return f.ready(); }, 20000));
  f.get();
}

struct Messages : MessageLayer {
  std::vector<std::string> toasts;
  void showToast(const std::string& text) override { toasts.push_back(text); }
  void showMessageDialog(const std::string&, const std::string& m) override {
    toasts.push_back("dialog: " + m);
  }
  bool isForeground() const override { return true; }
};

// The initial start decision pending, as at a launch, for one test.
struct FirstStart {
  bool saved = globalState().firstStartPending;
  FirstStart() { globalState().firstStartPending = true; }
  ~FirstStart() { globalState().firstStartPending = saved; }
};

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest()
      : db(std::make_shared<AppDatabase>(home.file("database.sqlite"), eventLoopPost())),
        c({state::overrideWithValue(appDatabaseProvider, db)}, eventLoopPost()) {
    controller.attach(c);
    paths.completeSupport(home.path());
    paths.completeTemporary(home.path());
    paths.completeDownloads(std::nullopt);
    CoreRuntime::Options o;
    o.container = &c;
    o.paths = &paths;
    o.messages = &messages;
    o.core = {"/usr/bin/python3", {kFakeCore}};
    runtime = std::make_unique<CoreRuntime>(o);
  }
  ~RuntimeTest() override { await(runtime->destroyCore()); }

  // Tells the stand-in what "getConfig" answers for a profile file.
  void answerGetConfig(Int id, int code, const Json& data) {
    const std::string path = await(paths.profileFilePathById(id));
    const Json cmd{{"cmd", "config"}, {"path", path}, {"code", code}, {"data", data}};
    ASSERT_TRUE(await(
        runtime->controller().connection().invoke(ActionMethod::validateConfig, dumpJson(cmd))));
  }
  std::optional<CoreReply> steer(const Json& cmd) {
    return await(
        runtime->controller().connection().invoke(ActionMethod::validateConfig, dumpJson(cmd)));
  }
  int actionsOf(const char* method) {
    const auto r = steer(Json{{"cmd", "count"}, {"method", method}});
    return r ? r->data.get<int>() : -1;
  }
  std::string configText() { return testing::readFileText(home.file("config.yaml")); }
  void setAutoRun(bool on) {
    c.update(appSettingProvider, [on](AppSettingProps a) {
      a.autoRun = on;
      return a;
    });
  }
  // The profile current, the core connected and initialised, the profile applied once, the
  // app's initialisation done.
  void startWithProfile(const Profile& p) {
    runtime->attachObservers();
    controller.addProfile(p);
    c.set(currentProfileIdProvider, std::optional<Int>(p.id));
    ASSERT_TRUE(waitFor([&] { return c.read(currentSetupStateProvider).has_value(); }));
    await(runtime->connectCore());
    await(runtime->initCoreIfNeeded());
    await(runtime->applyProfile(true));
    c.set(initProvider, true);
  }

  TempDir home;
  std::shared_ptr<AppDatabase> db;
  state::Container c;
  AppController controller;
  // The app listens to the settings document for the whole run, which keeps the settings.
  state::Subscription keepSettings =
      c.listen<Config>(configProvider, [](const std::optional<Config>&, const Config&) {});
  AppPaths paths;
  Messages messages;
  std::unique_ptr<CoreRuntime> runtime;
};

TEST_F(RuntimeTest, SetupWritesTheProfileAndAFailureKeepsTheFile) {
  Profile p;
  p.id = 7;
  p.label = "P7";
  controller.addProfile(p);
  await(runtime->connectCore());
  ASSERT_EQ(c.read(coreStatusProvider), CoreStatus::connected);
  await(runtime->initCoreIfNeeded());

  const Json profile = {
      {"proxies", Json::array({{{"name", "S"},
                                {"type", "socks5"},
                                {"server", "127.0.0.1"},
                                {"port", 1080},
                                {"password", "1e5"}}})},
      {"proxy-groups", Json::array({{{"name", "PROXY"}, {"type", "select"}, {"proxies", {"S"}}}})},
      {"rule", Json::array({"MATCH,PROXY"})}};
  answerGetConfig(7, 0, profile);
  await(runtime->applyProfile(true));
  EXPECT_TRUE(messages.toasts.empty()) << messages.toasts.front();

  struct stat st {};
  ASSERT_EQ(::stat(home.file("config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string written = configText();
  const Json read = parseJson(testing::yamlAsJson(testing::decryptWithOpenssl(written))).value();
  EXPECT_EQ(read["proxies"][0]["port"], 1080);
  EXPECT_EQ(read["proxies"][0]["password"], "1e5");
  EXPECT_EQ(read["rules"].back(), "MATCH,PROXY");
  EXPECT_FALSE(read.contains("rule"));

  // The core cannot parse the profile: the reason is shown, config.yaml stays as it was.
  const struct {
    const char* name;
    int code;
    Json data;
    std::string toast;
  } failures[] = {
      {"parse error", -1, "yaml: line 3: did not find expected key",
       "yaml: line 3: did not find expected key"},
      {"reply of the wrong kind", 0, "a text", "the core did not answer getConfig"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    messages.toasts.clear();
    answerGetConfig(7, f.code, f.data);
    await(runtime->applyProfile(true));
    ASSERT_EQ(messages.toasts.size(), 1u);
    EXPECT_EQ(messages.toasts[0], f.toast);
    EXPECT_EQ(configText(), written);
  }

  // The core refuses the new configuration (it keeps running the old one): its reason is
  // shown, and config.yaml is again the file it runs. Once it takes one, that one stays.
  Json changed = profile;
  changed["proxies"][0]["port"] = 1081;
  answerGetConfig(7, 0, changed);
  const std::string refusal = "rules[0] [DOMAIN,a.test,NOPE] error: proxy [NOPE] not found";
  ASSERT_TRUE(steer(Json{{"cmd", "set"}, {"key", "setupConfig"}, {"value", refusal}}));
  messages.toasts.clear();
  await(runtime->applyProfile(true));
  EXPECT_EQ(messages.toasts, std::vector<std::string>{refusal});
  EXPECT_EQ(configText(), written);
  ASSERT_TRUE(steer(Json{{"cmd", "set"}, {"key", "setupConfig"}, {"value", ""}}));
  await(runtime->applyProfile(true));
  const Json taken =
      parseJson(testing::yamlAsJson(testing::decryptWithOpenssl(configText()))).value();
  EXPECT_EQ(taken["proxies"][0]["port"], 1081);
}

// Script mode leaves the added rules out and an identity script changes nothing else: its file
// is, byte for byte, the standard mode's without the added rules (numbers stay integers, texts
// a YAML reader would retype stay texts, a line separator in a name does not break the script).
TEST_F(RuntimeTest, AnIdentityScriptGivesStandardModeLessTheAddedRules) {
  Profile p;
  p.id = 7;
  p.label = "P7";
  controller.addProfile(p);
  const state::Subscription keepSetupState = c.listen<std::optional<SetupState>>(
      currentSetupStateProvider,
      [](const std::optional<std::optional<SetupState>>&, const std::optional<SetupState>&) {});
  ASSERT_TRUE(waitFor([&] { return c.read(currentSetupStateProvider).has_value(); }));
  await(runtime->connectCore());
  ASSERT_EQ(c.read(coreStatusProvider), CoreStatus::connected);
  await(runtime->initCoreIfNeeded());
  const Json profile = {
      {"mixed-port", 7890},
      {"proxies", Json::array({{{"name", "yes"},
                                {"type", "socks5"},
                                {"server", "127.0.0.1"},
                                {"port", 1080},
                                {"password", "1e5"}},
                               {{"name", "Ünï\u2028"},
                                {"type", "ss"},
                                {"server", "::1"},
                                {"port", 8388},
                                {"cipher", "aes-128-gcm"},
                                {"password", "~"}}})},
      {"proxy-groups",
       Json::array({{{"name", "PROXY"}, {"type", "select"}, {"proxies", {"yes", "Ünï\u2028"}}}})},
      {"proxy-providers",
       {{"remote",
         {{"type", "http"},
          {"url", "http://127.0.0.1:9/p.yaml"},
          {"interval", 0},
          {"path", "./remote.yaml"}}}}},
      {"rule", Json::array({"DOMAIN,a.test,DIRECT", "MATCH,PROXY"})}};
  answerGetConfig(7, 0, profile);
  const auto apply = [&] {
    messages.toasts.clear();
    EXPECT_TRUE(await(runtime->applyProfile(true)));
    EXPECT_TRUE(messages.toasts.empty()) << messages.toasts.front();
    return configText();
  };
  const std::string standard = apply();

  ASSERT_TRUE(db->runBatchSync([](Batch& b) {
    b.upsert(ruleToRow(Rule{100, "DOMAIN,added.test,match", {}}));
    b.upsert(profileRuleLinkToRow(ProfileRuleLink{7, 100, RuleScene::added, "a"}));
    b.upsert(scriptToRow(Script{55, "identity", {}}));
  }));
  ASSERT_TRUE(waitFor([&] {
    const auto s = c.read(currentSetupStateProvider);
    return s && s->addedRules.size() == 1;
  }));
  const std::string withRule = apply();
  const Json read = parseJson(testing::yamlAsJson(testing::decryptWithOpenssl(withRule))).value();
  EXPECT_EQ(read["rules"].front(), "DOMAIN,added.test,PROXY");
  EXPECT_NE(withRule, standard);

  std::filesystem::create_directories(
      std::filesystem::path(await(paths.scriptFilePath(55))).parent_path());
  std::ofstream(await(paths.scriptFilePath(55)), std::ios::binary)
      << "function main(config) { return config; }";
  Profile scripted = *c.read(currentProfileProvider);
  scripted.overwriteType = OverwriteType::script;
  scripted.scriptId = 55;
  controller.setProfile(scripted);
  ASSERT_TRUE(waitFor([&] {
    const auto s = c.read(currentSetupStateProvider);
    return s && s->overwriteType == OverwriteType::script && s->script.has_value();
  }));
  const std::string scriptedText = apply();
  EXPECT_EQ(testing::decryptWithOpenssl(scriptedText), testing::decryptWithOpenssl(standard));
  EXPECT_TRUE(scriptedText == standard);
}

// A script that takes its time runs off the event loop, and a setup asked for after it that is
// built sooner still writes config.yaml after it: the last setup asked for is the one in force.
TEST_F(RuntimeTest, ASetupAfterASlowScriptWritesLast) {
  Profile p;
  p.id = 8;
  p.label = "P8";
  p.overwriteType = OverwriteType::script;
  p.scriptId = 56;
  controller.addProfile(p);
  const state::Subscription keepSetupState = c.listen<std::optional<SetupState>>(
      currentSetupStateProvider,
      [](const std::optional<std::optional<SetupState>>&, const std::optional<SetupState>&) {});
  ASSERT_TRUE(db->runBatchSync([](Batch& b) { b.upsert(scriptToRow(Script{56, "slow", {}})); }));
  std::filesystem::create_directories(
      std::filesystem::path(await(paths.scriptFilePath(56))).parent_path());
  std::ofstream(await(paths.scriptFilePath(56)), std::ios::binary)
      << "function main(config) { var t = Date.now(); while (Date.now() - t < 1500) {}\n"
         "  config.rules = ['DOMAIN,slow.test,REJECT'].concat(config.rules); return config; }";
  ASSERT_TRUE(waitFor([&] {
    const auto s = c.read(currentSetupStateProvider);
    return s && s->script.has_value();
  }));
  await(runtime->connectCore());
  await(runtime->initCoreIfNeeded());
  answerGetConfig(8, 0, Json{{"rules", Json::array({"MATCH,DIRECT"})}});
  auto slow = runtime->applyProfile(true);
  bool ticked = false;
  QTimer::singleShot(100, [&] { ticked = true; });
  ASSERT_TRUE(waitFor([&] { return ticked; })) << "the event loop stood still";
  ASSERT_FALSE(slow.ready());
  Profile standard = *c.read(currentProfileProvider);
  standard.overwriteType = OverwriteType::standard;
  controller.setProfile(standard);
  ASSERT_TRUE(waitFor([&] {
    const auto s = c.read(currentSetupStateProvider);
    return s && s->overwriteType == OverwriteType::standard;
  }));
  auto fast = runtime->applyProfile(true);
  EXPECT_TRUE(await(fast));
  EXPECT_TRUE(await(slow));
  const Json read =
      parseJson(testing::yamlAsJson(testing::decryptWithOpenssl(configText()))).value();
  EXPECT_EQ(read["rules"], Json::array({"MATCH,DIRECT"}));
}

// The core's pushed events, through the real channel, reach the providers and the toasts.
TEST_F(RuntimeTest, PushedEventsReachTheProviders) {
  runtime->attachObservers();
  await(runtime->connectCore());
  ASSERT_EQ(c.read(coreStatusProvider), CoreStatus::connected);
  auto push = [&](const std::vector<Json>& events) {
    std::string bytes;
    for (const auto& e : events) {
      bytes += dumpJson(Json{{"id", ""}, {"method", "message"}, {"data", e}}) + "\n";
    }
    bytes += R"({"id":"$id","method":"validateConfig","data":"","code":0})"
             "\n";
    const Json cmd{{"cmd", "raw"},
                   {"bytes", QByteArray::fromStdString(bytes).toBase64().toStdString()}};
    ASSERT_TRUE(await(
        runtime->controller().connection().invoke(ActionMethod::validateConfig, dumpJson(cmd))));
  };
  auto log = [](const char* level, const std::string& payload) {
    return Json{{"type", "log"}, {"data", {{"LogLevel", level}, {"Payload", payload}}}};
  };
  // Log lines: masked in the list; an error line is a toast unless it is a config-file form.
  push({log("info", "dial 8.8.8.8:53 for www.example.com"),
        log("error", "connect to 1.2.3.4 failed"),
        log("error", "configuration file /x/config.yaml is empty"),
        log("error", "stat /x/config.yaml: no such file or directory")});
  ASSERT_TRUE(waitFor([&] { return c.read(logsProvider).size() == 4; }));
  EXPECT_EQ(c.read(logsProvider)[0].payload, "dial *.*.*.*:53 for ***");
  ASSERT_EQ(messages.toasts.size(), 1u);
  EXPECT_EQ(messages.toasts[0], "connect to *.*.*.* failed");

  // Latency results are stored times 0.3, halves away from zero, an answer at least as 1 (0 is
  // a test still running); 0 and failures as they are.
  const struct {
    Int in;
    Int stored;
  } delays[] = {{101, 30}, {5, 2}, {1, 1}, {0, 0}, {-1, -1}};
  for (const auto& d : delays) {
    push({Json{{"type", "delay"}, {"data", {{"name", "S"}, {"url", "u"}, {"value", d.in}}}}});
    ASSERT_TRUE(waitFor([&] {
      const DelayMap map = c.read(delayDataSourceProvider);
      const auto* inner = map.find("u");
      const auto* v = inner ? inner->find("S") : nullptr;
      return v && *v == d.stored;
    })) << d.in;
  }

  // 150 new connections: the first 100 at once, the rest after the flush delay.
  const Json tracker = parseJson(testing::readFileText(std::string(TESSIK_APP_DIR) +
                                                       "/model/testdata/golden/tracker_info.json"))
                           .value();
  std::vector<Json> requests;
  for (int i = 0; i < 150; ++i) {
    Json t = tracker;
    t["id"] = "conn-" + std::to_string(i);
    requests.push_back(Json{{"type", "request"}, {"data", t}});
  }
  push(requests);
  ASSERT_TRUE(waitFor([&] { return c.read(requestsProvider).size() == 150; }));
  EXPECT_EQ(c.read(requestsProvider).back().chains, (std::vector<std::string>{"HK 01", "Auto"}));

  // A loaded provider is read again and replaces its entry.
  const std::string provider = testing::readFileText(
      std::string(TESSIK_APP_DIR) + "/model/testdata/golden/external_provider.json");
  ExternalProvider old = fromJson<ExternalProvider>(parseJson(provider).value());
  old.count = 1;
  c.set(providersProvider, std::vector<ExternalProvider>{old});
  const Json set{{"cmd", "set"}, {"key", "getExternalProvider"}, {"value", provider}};
  ASSERT_TRUE(await(
      runtime->controller().connection().invoke(ActionMethod::validateConfig, dumpJson(set))));
  push({Json{{"type", "loaded"}, {"data", "provider1"}}});
  ASSERT_TRUE(waitFor([&] { return c.read(providersProvider).front().count == 42; }));

  // The core reports a crash: disconnected, one toast (the window is in front), core stopped.
  messages.toasts.clear();
  push({Json{{"type", "crash"}, {"data", "x"}}});
  ASSERT_TRUE(waitFor([&] { return c.read(coreStatusProvider) == CoreStatus::disconnected; }));
  EXPECT_EQ(messages.toasts, std::vector<std::string>{"x"});
  ASSERT_TRUE(waitFor([&] { return !runtime->controller().isCoreConnected(); }));
}

// A start counts only once a profile went through: a setup the core refused, or one that gave
// the core an empty file, leaves the proxy stopped (listener closed, no run time, no sampling),
// on both ways in (after a core start, and with the core already connected).
TEST_F(RuntimeTest, AFailedStartIsNotReportedAsStarted) {
  Profile p;
  p.id = 3;
  p.label = "P3";
  controller.addProfile(p);
  ASSERT_TRUE(waitFor([&] { return c.read(currentProfileProvider).has_value(); }));
  await(runtime->connectCore());
  ASSERT_EQ(c.read(coreStatusProvider), CoreStatus::connected);
  await(runtime->initCoreIfNeeded());
  c.set(initProvider, true);
  const auto answerSetup = [&](const std::string& text) {
    ASSERT_TRUE(steer(Json{{"cmd", "set"}, {"key", "setupConfig"}, {"value", text}}));
  };
  const struct {
    const char* name;
    bool withProfile;
    bool afterCoreStart;  // the init path; else the core is connected already
    std::string setupAnswer;
    std::vector<std::string> toasts;
    bool started;
  } cases[] = {
      {"refused after a core start",
       true,
       true,
       "proxy [X] not found",
       {"proxy [X] not found"},
       false},
      {"refused while connected",
       true,
       false,
       "proxy [X] not found",
       {"proxy [X] not found"},
       false},
      {"no profile: an empty file",
       false,
       true,
       "configuration file /h/config.yaml is empty",
       {},
       false},
      {"no profile while connected",
       false,
       false,
       "configuration file /h/config.yaml is empty",
       {},
       false},
      {"accepted", true, true, "", {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.set(currentProfileIdProvider, k.withProfile ? std::optional<Int>(3) : std::nullopt);
    ASSERT_TRUE(
        waitFor([&] { return c.read(currentProfileProvider).has_value() == k.withProfile; }));
    answerSetup(k.setupAnswer);
    messages.toasts.clear();
    const int setupsBefore = actionsOf("setupConfig");
    const int stopsBefore = actionsOf("stopListener");
    await(runtime->handleStatusChange(true, k.afterCoreStart));
    // Neither way has a setup that went through: the profile is applied before the listener.
    ASSERT_TRUE(waitFor([&] { return actionsOf("setupConfig") == setupsBefore + 1; }));
    if (k.started) {
      EXPECT_TRUE(waitFor([&] { return c.read(runTimeProvider).has_value(); }));
      EXPECT_EQ(actionsOf("stopListener"), stopsBefore);
    } else {
      ASSERT_TRUE(waitFor([&] { return actionsOf("stopListener") == stopsBefore + 1; }));
      EXPECT_TRUE(waitFor([&] { return !c.read(runTimeProvider).has_value(); }));
      EXPECT_FALSE(c.read(isStartProvider));
    }
    EXPECT_EQ(messages.toasts, k.toasts);
  }
  await(runtime->handleStatusChange(false));
}

// The initialisation after the first frame: with autoRun off only the profile is applied and no
// listener opens; then the init flag is set, and from there on Start, Stop and Start again each
// open or close the listener, a profile switch while started is applied once, and a Start
// before the flag or without a profile says why. With autoRun on the proxy starts at once.
TEST_F(RuntimeTest, TheInitialisationOpensStartStopAndProfileSwitches) {
  const FirstStart firstStart;
  runtime->attachObservers();
  for (Int id : {3, 4}) {
    Profile p;
    p.id = id;
    p.label = "P" + std::to_string(id);
    controller.addProfile(p);
  }
  c.set(currentProfileIdProvider, std::optional<Int>(3));
  ASSERT_TRUE(waitFor([&] { return c.read(currentSetupStateProvider).has_value(); }));
  setAutoRun(false);
  await(runtime->connectCore());
  await(runtime->initCoreIfNeeded());
  await(runtime->handleStatusChange(true));
  EXPECT_EQ(actionsOf("startListener"), 0) << "a start before the initialisation starts nothing";
  // The user's Start meanwhile waits for the initialisation (which only applies the profile),
  // then goes through.
  const auto started = runtime->requestStatusChange(true);
  await(runtime->finishInit());
  EXPECT_TRUE(c.read(initProvider));
  ASSERT_TRUE(started.ready());
  EXPECT_EQ(actionsOf("startListener"), 1);
  // The core runs the profile the initialisation applied: the Start applies nothing more.
  EXPECT_EQ(actionsOf("setupConfig"), 1);
  EXPECT_FALSE(Debouncer::instance().pending(FunctionTag::applyProfile));
  EXPECT_TRUE(waitFor([&] { return c.read(isStartProvider); }));
  EXPECT_EQ(runtime->startBlocker(), std::nullopt);
  await(runtime->handleStatusChange(false));
  EXPECT_EQ(actionsOf("stopListener"), 1);

  int setups = 1;
  for (int round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    await(runtime->handleStatusChange(true));
    EXPECT_EQ(actionsOf("startListener"), round);
    EXPECT_EQ(actionsOf("setupConfig"), setups);
    EXPECT_TRUE(waitFor([&] { return c.read(isStartProvider); }));
    await(runtime->handleStatusChange(false));
    EXPECT_EQ(actionsOf("stopListener"), round);
    EXPECT_FALSE(c.read(isStartProvider));
  }

  // A switch passes through the new profile's loading state: still one setup, not two.
  await(runtime->handleStatusChange(true));
  ASSERT_TRUE(waitFor([&] { return !c.read(loadingProvider(LoadingTag::proxies)); }));
  c.set(currentProfileIdProvider, std::optional<Int>(4));
  ASSERT_TRUE(waitFor([&] { return actionsOf("setupConfig") >= setups + 1; }));
  // Every apply of a switch holds the loading flag; once it is off, none is left running.
  ASSERT_TRUE(waitFor([&] {
    return !c.read(loadingProvider(LoadingTag::proxies)) &&
           !Debouncer::instance().pending(FunctionTag::applyProfile);
  }));
  EXPECT_EQ(actionsOf("setupConfig"), setups + 1);
  await(runtime->handleStatusChange(false));

  c.set(currentProfileIdProvider, std::optional<Int>());
  ASSERT_TRUE(waitFor([&] { return !c.read(currentProfileProvider).has_value(); }));
  EXPECT_EQ(runtime->startBlocker(), "nullProfileDesc");

  // autoRun on: the initialisation starts the proxy; a second one finds nothing to decide.
  c.set(currentProfileIdProvider, std::optional<Int>(3));
  ASSERT_TRUE(waitFor([&] { return c.read(currentProfileProvider).has_value(); }));
  setAutoRun(true);
  const int listenersBefore = actionsOf("startListener");
  await(runtime->initStatus());
  ASSERT_TRUE(waitFor([&] { return actionsOf("startListener") == listenersBefore + 1; }));
  EXPECT_TRUE(waitFor([&] { return c.read(isStartProvider); }));
  EXPECT_FALSE(globalState().firstStartPending);
  await(runtime->initStatus());
  EXPECT_EQ(actionsOf("startListener"), listenersBefore + 1);
  // After the auto-run start: Stop closes, Start opens again.
  await(runtime->handleStatusChange(false));
  EXPECT_FALSE(c.read(isStartProvider));
  await(runtime->requestStatusChange(true));
  EXPECT_EQ(actionsOf("startListener"), listenersBefore + 2);
  EXPECT_TRUE(waitFor([&] { return c.read(isStartProvider); }));
  await(runtime->handleStatusChange(false));
}

// A profile switch after the initialisation empties the lists that belonged to the profile left
// (latency results, log lines, requests) and reads the groups again from the core, which now
// runs the new profile.
TEST_F(RuntimeTest, AProfileSwitchEmptiesTheListsAndReadsTheNewGroups) {
  const FirstStart firstStart;
  Profile first;
  first.id = 3;
  first.label = "P3";
  Profile second = first;
  second.id = 4;
  second.label = "P4";
  controller.addProfile(second);
  // The core's table: one select group over one node.
  const auto table = [&](const std::string& node) {
    return Json{
        {"proxies",
         {{"PROXY",
           {{"name", "PROXY"}, {"type", "Selector"}, {"now", node}, {"all", Json::array({node})}}},
          {node, {{"name", node}, {"type", "Shadowsocks"}}}}},
        {"all", Json::array({"PROXY"})}};
  };
  const auto groupNodes = [&] {
    std::vector<std::string> out;
    for (const auto& g : c.read(groupsProvider))
      for (const auto& p : g.all) out.push_back(g.name + "/" + p.name);
    return out;
  };
  const auto answerProxies = [&](const std::string& node) {
    ASSERT_TRUE(steer(Json{{"cmd", "set"}, {"key", "getProxies"}, {"value", table(node)}}));
  };
  runtime->attachObservers();
  controller.addProfile(first);
  c.set(currentProfileIdProvider, std::optional<Int>(3));
  ASSERT_TRUE(waitFor([&] { return c.read(currentSetupStateProvider).has_value(); }));
  await(runtime->connectCore());
  await(runtime->initCoreIfNeeded());
  answerProxies("A");
  await(runtime->applyProfile(true));
  c.set(initProvider, true);
  ASSERT_EQ(groupNodes(), std::vector<std::string>{"PROXY/A"});

  const auto fill = [&] {
    applyDelay(c, Delay{"A", "http://t.test", Int(100)});
    Log line;
    line.payload = "from the first profile";
    c.update(logsProvider, [&](const BoundedList<Log>& l) { return l.added(line); });
    TrackerInfo request;
    request.id = "r1";
    request.chains = {"A", "PROXY"};
    c.update(requestsProvider, [&](const BoundedList<TrackerInfo>& l) { return l.added(request); });
  };
  fill();
  ASSERT_EQ(c.read(logsProvider).size(), 1u);
  answerProxies("B");
  c.set(currentProfileIdProvider, std::optional<Int>(4));
  ASSERT_TRUE(waitFor([&] { return groupNodes() == std::vector<std::string>{"PROXY/B"}; }))
      << "the groups are the new profile's";
  EXPECT_TRUE(c.read(delayDataSourceProvider).empty());
  EXPECT_EQ(c.read(logsProvider).size(), 0u);
  EXPECT_EQ(c.read(requestsProvider).size(), 0u);
  EXPECT_EQ(c.read(logsProvider).capacity(), kSwitchedListCapacity);
  EXPECT_EQ(c.read(requestsProvider).capacity(), kSwitchedListCapacity);
  // And back: the first profile's groups again, the lists filled meanwhile emptied again.
  fill();
  answerProxies("A");
  c.set(currentProfileIdProvider, std::optional<Int>(3));
  ASSERT_TRUE(waitFor([&] { return groupNodes() == std::vector<std::string>{"PROXY/A"}; }));
  EXPECT_TRUE(c.read(delayDataSourceProvider).empty());
  EXPECT_EQ(c.read(logsProvider).size(), 0u);
  EXPECT_EQ(c.read(requestsProvider).size(), 0u);
  ASSERT_TRUE(waitFor([&] {
    return !c.read(loadingProvider(LoadingTag::proxies)) &&
           !Debouncer::instance().pending(FunctionTag::applyProfile);
  }));
}

// A rule added while the proxy runs reaches the core at once: one setup once the edits have
// settled, the rule ahead of the profile's. One added while stopped waits for the Start, which
// sets it up before the listener opens.
TEST_F(RuntimeTest, AnAddedRuleReachesARunningProxy) {
  const FirstStart firstStart;
  Profile p;
  p.id = 3;
  p.label = "P3";
  controller.addProfile(p);
  runtime->attachObservers();
  ASSERT_TRUE(waitFor([&] { return c.read(currentSetupStateProvider).has_value(); }));
  setAutoRun(true);
  await(runtime->connectCore());
  await(runtime->initCoreIfNeeded());
  answerGetConfig(3, 0, Json{{"proxies", Json::array()}, {"rule", Json::array({"MATCH,DIRECT"})}});
  await(runtime->finishInit());
  ASSERT_TRUE(waitFor([&] { return c.read(isStartProvider); }));
  ASSERT_EQ(actionsOf("setupConfig"), 1);

  std::vector<Rule> rules;
  const auto addRule = [&](Int id, const std::string& text) {
    rules.insert(rules.begin(), Rule{id, text, std::nullopt});
    ASSERT_TRUE(db->runBatchSync([&](Batch& batch) {
      for (std::size_t i = 0; i < rules.size(); ++i) {
        Rule rule = rules[i];
        // Fixed width: the keys compare as texts, the first shown the highest.
        char key[16];
        std::snprintf(key, sizeof key, "%012zu", rules.size() - i);
        rule.order = key;
        batch.upsert(ruleToRow(rule));
        ProfileRuleLink link;
        link.ruleId = rule.id;
        link.order = rule.order;
        batch.upsert(profileRuleLinkToRow(link));
      }
    }));
  };
  const auto writtenRules = [&] {
    return parseJson(testing::yamlAsJson(testing::decryptWithOpenssl(configText())))
        .value()["rules"];
  };
  addRule(11, "DOMAIN,a.test,REJECT");
  addRule(12, "DOMAIN,b.test,REJECT");
  ASSERT_TRUE(waitFor([&] { return actionsOf("setupConfig") == 2; }));
  EXPECT_EQ(writtenRules(),
            Json::array({"DOMAIN,b.test,REJECT", "DOMAIN,a.test,REJECT", "MATCH,DIRECT"}));
  ASSERT_TRUE(waitFor([&] { return !Debouncer::instance().pending(FunctionTag::applyProfile); }));
  EXPECT_EQ(actionsOf("setupConfig"), 2);

  await(runtime->handleStatusChange(false));
  addRule(13, "DOMAIN,c.test,REJECT");
  EXPECT_FALSE(waitFor([&] { return actionsOf("setupConfig") > 2; }, 1500));
  const int listeners = actionsOf("startListener");
  await(runtime->handleStatusChange(true));
  EXPECT_EQ(actionsOf("setupConfig"), 3);
  EXPECT_EQ(actionsOf("startListener"), listeners + 1);
  EXPECT_EQ(writtenRules()[0], "DOMAIN,c.test,REJECT");
  await(runtime->handleStatusChange(false));
}

TEST_F(RuntimeTest, StartStopTrafficAndALostCore) {
  Profile p;
  p.id = 3;
  p.label = "P3";
  controller.addProfile(p);
  runtime->attachObservers();
  // From cold: the core is started, initialised and set up, and the sampling begins.
  await(runtime->handleStatusChange(true));
  ASSERT_EQ(c.read(coreStatusProvider), CoreStatus::connected);
  ASSERT_TRUE(waitFor([&] { return c.read(totalTrafficProvider).down.asDouble() == 20; }));
  EXPECT_TRUE(waitFor([&] { return c.read(runTimeProvider).has_value(); }));
  EXPECT_EQ(actionsOf("setupConfig"), 1);
  EXPECT_EQ(actionsOf("startListener"), 1);
  const auto firstPid = runtime->controller().connection().localCorePid();
  ASSERT_TRUE(firstPid);

  // Three quick engine-setting changes: one "updateConfig" after the debounce.
  for (int i = 0; i < 3; ++i) {
    c.update(patchKorvexConfigProvider, [](const KorvexConfig& k) {
      return copyWith(k, set(&KorvexConfig::allowLan, !k.allowLan));
    });
  }
  ASSERT_TRUE(waitFor([&] { return actionsOf("updateConfig") >= 1; }));
  EXPECT_EQ(actionsOf("updateConfig"), 1);

  // Stop: the listener stops, the totals reset, the same core keeps running.
  await(runtime->handleStatusChange(false));
  EXPECT_EQ(c.read(totalTrafficProvider).down.asDouble(), 0);
  EXPECT_FALSE(c.read(runTimeProvider));
  EXPECT_EQ(actionsOf("stopListener"), 1);
  EXPECT_EQ(runtime->controller().connection().localCorePid(), firstPid);

  // The core dies: disconnected with the "socket done" toast; the next start brings a new core.
  messages.toasts.clear();
  ::kill(static_cast<pid_t>(*firstPid), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return c.read(coreStatusProvider) == CoreStatus::disconnected; }));
  EXPECT_EQ(messages.toasts, std::vector<std::string>{"socket done"});
  await(runtime->handleStatusChange(true));
  EXPECT_EQ(c.read(coreStatusProvider), CoreStatus::connected);
  const auto secondPid = runtime->controller().connection().localCorePid();
  ASSERT_TRUE(secondPid);
  EXPECT_NE(*secondPid, *firstPid);
  EXPECT_EQ(actionsOf("setupConfig"), 1);
}

// The embedded proxy writes the same config.yaml: its turn in the set-up queue holds the app's
// set-up back, and the file it leaves is replaced by the next apply and before a user's start,
// even where the app's own state says nothing changed.
TEST_F(RuntimeTest, AnotherSetUpsFileIsReplacedInTurnAndBeforeAStart) {
  Profile p;
  p.id = 7;
  p.label = "P7";
  controller.addProfile(p);
  await(runtime->connectCore());
  await(runtime->initCoreIfNeeded());
  answerGetConfig(7, 0, Json{{"proxies", Json::array()}, {"rule", Json::array({"MATCH,DIRECT"})}});
  await(runtime->applyProfile(true));
  ASSERT_EQ(actionsOf("setupConfig"), 1);
  const std::string users = configText();
  // Nothing changed: no set-up.
  await(runtime->applyProfile());
  EXPECT_EQ(actionsOf("setupConfig"), 1);

  CoreSetupQueue& queue = runtime->controller().setupQueue();
  const auto embeddedTurn = [&](async::Promise<void> held) {
    return queue.run([&, held]() -> async::Future<void> {
      std::ofstream(home.file("config.yaml"), std::ios::trunc) << "embedded";
      queue.setHoldsForeignConfig(true);
      return held.future();
    });
  };
  async::Promise<void> held;
  const auto embedded = embeddedTurn(held);
  const auto applied = runtime->applyProfile();
  EXPECT_FALSE(waitFor([&] { return applied.ready(); }, 300));
  EXPECT_EQ(configText(), "embedded");
  EXPECT_EQ(actionsOf("setupConfig"), 1);
  held.set();
  EXPECT_TRUE(await(applied));
  await(embedded);
  EXPECT_EQ(configText(), users);
  EXPECT_EQ(actionsOf("setupConfig"), 2);
  EXPECT_FALSE(queue.holdsForeignConfig());

  // A start while the core holds the other file: the user's profile goes in before the
  // listener opens.
  c.set(initProvider, true);
  async::Promise<void> done;
  done.set();
  await(embeddedTurn(done));
  await(runtime->handleStatusChange(true));
  EXPECT_FALSE(Debouncer::instance().pending(FunctionTag::applyProfile));
  EXPECT_EQ(actionsOf("setupConfig"), 3);
  EXPECT_EQ(actionsOf("startListener"), 1);
  EXPECT_EQ(configText(), users);
  await(runtime->handleStatusChange(false));
}

// The engine suspends itself for every setup: connections that arrive meanwhile are closed
// before their first byte. A Start (core connected) therefore applies the profile before the
// listener opens, only when the core does not run it yet, and nothing after it, under the
// connections the system proxy sends at once.
// A DNS setting reaches the running core in one new setup once a burst has settled, and only
// while the app's DNS overrides the profile's.
TEST_F(RuntimeTest, ADnsChangeSetsTheSameProfileUpOnce) {
  Profile p;
  p.id = 6;
  p.label = "P6";
  ASSERT_NO_FATAL_FAILURE(startWithProfile(p));
  const auto setups = [&] {
    int n = 0;
    if (const auto r = steer(Json{{"cmd", "order"}}))
      for (const auto& m : r->data) n += m.get<std::string>() == "setupConfig";
    return n;
  };
  ASSERT_EQ(setups(), 1);
  const auto toggleIpv6 = [&] {
    c.update(patchKorvexConfigProvider, [](KorvexConfig k) {
      k.dns.ipv6 = !k.dns.ipv6;
      return k;
    });
  };
  // Not overridden: the profile's DNS stands, nothing is set up.
  toggleIpv6();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(Debouncer::instance().pending(FunctionTag::applyProfile));
  c.set(overrideDnsProvider, true);
  for (int i = 0; i < 5; ++i) toggleIpv6();
  // The apply shows the proxies loading until it has refreshed the groups and providers.
  ASSERT_TRUE(waitFor([&] { return setups() == 2; }));
  ASSERT_TRUE(waitFor([&] {
    return !Debouncer::instance().pending(FunctionTag::applyProfile) &&
           !c.read(loadingProvider(LoadingTag::proxies));
  }));
  EXPECT_EQ(setups(), 2);
}

TEST_F(RuntimeTest, AStartAppliesNothingUnderTheOpenListener) {
  Profile p;
  p.id = 5;
  p.label = "P5";
  p.lastUpdateDate = DateTime::fromSeconds(1714552200);
  ASSERT_NO_FATAL_FAILURE(startWithProfile(p));
  // The listener's and the setups' calls, in the order the core got them.
  const auto calls = [&] {
    std::vector<std::string> seen;
    const auto r = steer(Json{{"cmd", "order"}});
    if (!r) return seen;
    for (const auto& m : r->data) {
      const auto name = m.get<std::string>();
      if (name == "setupConfig" || name == "startListener" || name == "stopListener")
        seen.push_back(name);
    }
    return seen;
  };
  using Calls = std::vector<std::string>;
  ASSERT_EQ(calls(), Calls{"setupConfig"});

  await(runtime->handleStatusChange(true));
  EXPECT_TRUE(c.read(isStartProvider));
  EXPECT_FALSE(Debouncer::instance().pending(FunctionTag::applyProfile));
  EXPECT_EQ(calls(), (Calls{"setupConfig", "startListener"}));
  await(runtime->handleStatusChange(false));

  // The profile was updated while stopped: the next Start sets it up first.
  p.lastUpdateDate = DateTime::fromSeconds(1714552260);
  controller.setProfile(p);
  ASSERT_TRUE(waitFor([&] {
    const auto s = c.read(currentSetupStateProvider);
    return s && valueEquals(s->profileLastUpdateDate, p.lastUpdateDate);
  }));
  await(runtime->handleStatusChange(true));
  EXPECT_TRUE(c.read(isStartProvider));
  EXPECT_FALSE(Debouncer::instance().pending(FunctionTag::applyProfile));
  EXPECT_EQ(calls(), (Calls{"setupConfig", "startListener", "stopListener", "setupConfig",
                            "startListener"}));
  await(runtime->handleStatusChange(false));
}

namespace tun_failure_test {

// Installation refused (as a declined elevation prompt ends it).
struct RefusingManager : ServiceManager {
  async::Future<WindowsHelperServiceStatus> queryUnitState() override {
    return async::Future<WindowsHelperServiceStatus>::ready(WindowsHelperServiceStatus::none);
  }
  async::Future<bool> installElevated(bool, unsigned) override {
    ++installs;
    return async::Future<bool>::ready(false);
  }
  int installs = 0;
};

bool tunWanted(state::Container& c) {
  return c.read(patchKorvexConfigProvider).tun.enable;
}
void wantTun(state::Container& c, bool on) {
  c.update(patchKorvexConfigProvider, [on](const KorvexConfig& k) {
    return copyWith(k, set(&KorvexConfig::tun, copyWith(k.tun, set(&Tun::enable, on))));
  });
}

// A TUN the core could not start is shown with the core's text and switched off, whether the
// start or a settings change asked for it.
TEST_F(RuntimeTest, ATunThatCannotStartIsShownAndSwitchedOff) {
  Profile p;
  p.id = 4;
  p.label = "P4";
  controller.addProfile(p);
  runtime->attachObservers();
  const std::string failure = "Start TUN listening error: configure tun interface: no device";
  // A first start brings the core up; the second one's "startListener" fails.
  await(runtime->handleStatusChange(true));
  await(runtime->handleStatusChange(false));
  c.set(initProvider, true);
  wantTun(c, true);
  ASSERT_TRUE(steer(Json{{"cmd", "set"}, {"key", "startListener"}, {"value", failure}}));
  messages.toasts.clear();
  await(runtime->handleStatusChange(true));
  ASSERT_TRUE(waitFor([&] { return !messages.toasts.empty(); }));
  EXPECT_EQ(messages.toasts.front(), failure);
  EXPECT_FALSE(c.read(realTunEnableProvider));
  EXPECT_FALSE(tunWanted(c));
  // The proxy itself runs: only the TUN is off.
  EXPECT_TRUE(waitFor([&] { return c.read(runTimeProvider).has_value(); }));

  // The switch going off is pushed to the core once.
  ASSERT_TRUE(waitFor([&] { return actionsOf("updateConfig") >= 1; }));

  // Switched on again while running: "updateConfig" answers the failure.
  ASSERT_TRUE(steer(Json{{"cmd", "set"}, {"key", "updateConfig"}, {"value", failure}}));
  messages.toasts.clear();
  const int updates = actionsOf("updateConfig");
  wantTun(c, true);
  ASSERT_TRUE(waitFor([&] { return actionsOf("updateConfig") > updates && !tunWanted(c); }));
  ASSERT_TRUE(waitFor([&] { return !messages.toasts.empty(); }))
      << actionsOf("updateConfig") << " " << c.read(realTunEnableProvider);
  EXPECT_EQ(messages.toasts.front(), failure);
  EXPECT_FALSE(c.read(realTunEnableProvider));
  await(runtime->handleStatusChange(false));
}

// A runtime on its own state, with the catalogue's texts marked, for the TUN switch alone.
struct TunRuntime {
  explicit TunRuntime(HelperServiceClient* helper, bool tunNeedsHelper = false) {
    controller.attach(c);
    paths.completeSupport(home.path());
    CoreRuntime::Options o;
    o.container = &c;
    o.paths = &paths;
    o.messages = &messages;
    o.helper = helper;
    o.tunNeedsHelper = tunNeedsHelper;
    o.text = [](const std::string& key) { return "text of " + key; };
    o.core = {"/usr/bin/python3", {kFakeCore}};
    runtime = std::make_unique<CoreRuntime>(o);
  }
  ~TunRuntime() { await(runtime->destroyCore()); }
  TempDir home;
  std::shared_ptr<AppDatabase> db =
      std::make_shared<AppDatabase>(home.file("database.sqlite"), eventLoopPost());
  state::Container c{{state::overrideWithValue(appDatabaseProvider, db)}, eventLoopPost()};
  AppController controller;
  AppPaths paths;
  Messages messages;
  std::unique_ptr<CoreRuntime> runtime;
};

// The helper cannot be installed: TUN stays off, the switch too, and a toast says why.
TEST(TunHelperRefused, TunStaysOffWithAToast) {
  HttpService http;
  RefusingManager manager;
  HelperServiceClient::Options ho;
  ho.http = &http;
  ho.manager = &manager;
  ho.expectedDigest = std::string(64, 'a');
  ho.ports = {1};  // nothing listens there: no helper runs
  HelperServiceClient helper(ho);
  TunRuntime t(&helper);
  wantTun(t.c, true);
  const auto r = await(t.runtime->updateTun(true));
  ASSERT_TRUE(r.isSuccess());
  EXPECT_EQ(r.data, std::optional<bool>(false));
  EXPECT_EQ(manager.installs, 1);
  EXPECT_FALSE(t.c.read(realTunEnableProvider));
  EXPECT_FALSE(tunWanted(t.c));
  EXPECT_EQ(t.messages.toasts, std::vector<std::string>{"text of tunDesc"});
}

// The app without a helper: the switch stays as the user set it, the core is never asked for a
// TUN (only the helper's root core may open one), and one toast says why.
TEST(TunWithoutHelper, IsNotHandedToTheCore) {
  TunRuntime t(nullptr, true);
  wantTun(t.c, true);
  for (int i = 0; i < 2; ++i) {
    const auto r = await(t.runtime->updateTun(true));
    ASSERT_TRUE(r.isSuccess());
    EXPECT_EQ(r.data, std::optional<bool>(false));
  }
  EXPECT_FALSE(t.c.read(realTunEnableProvider));
  EXPECT_TRUE(tunWanted(t.c));
  EXPECT_EQ(t.messages.toasts, std::vector<std::string>{"text of tunDesc"});
  EXPECT_EQ(await(t.runtime->updateTun(false)).data, std::optional<bool>(false));
}

}  // namespace tun_failure_test

}  // namespace
}  // namespace tessik::app::core_runtime_test
