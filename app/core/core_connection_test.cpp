// The channel to the core against a stand-in core (testdata/fake_core.py): the line forms it
// accepts, which replies complete which calls, who may connect, and how starts, stops and
// destroys end the core process.
#include "core/core_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <fstream>
#include <regex>

#include "testing/test_util.h"

namespace tessik::app {
namespace {

using testing::processGone;
using testing::waitFor;

const std::string kFakeCore = std::string(TESSIK_APP_DIR) + "/core/testdata/fake_core.py";

CoreProgram fakeCoreProgram() {
  return {"/usr/bin/python3", {kFakeCore}};
}

// A copy: the future is often a temporary of the caller's expression.
template <class T>
T await(const async::Future<T>& f, int timeoutMs = 20000) {
  EXPECT_TRUE(waitFor([&] { return f.ready(); }, timeoutMs));
  return f.get();
}

// Whether a process is gone (no such process, or a zombie nobody reaped yet).
// The stream errors the channel reports (dropped lines).
struct StreamErrors {
  std::vector<std::string> texts;
  StreamErrors() {
    async::setUncaughtHandler([this](const std::string& t) { texts.push_back(t); });
  }
  ~StreamErrors() { async::setUncaughtHandler({}); }
};

struct Channel {
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::vector<CoreEvent> events;
  std::unique_ptr<CoreConnection> conn;

  explicit Channel(CoreProgram program = fakeCoreProgram(), CoreServiceClient* service = nullptr) {
    CoreConnection::Options o;
    o.timers = timers;
    o.program = std::move(program);
    o.service = service;
    o.onEvent = [this](CoreEvent e) { events.push_back(std::move(e)); };
    conn = std::make_unique<CoreConnection>(std::move(o));
  }
  std::string start() { return await(conn->startCore(false, "/tmp")); }

  // A "validateConfig" call that steers the stand-in.
  async::Future<std::optional<CoreReply>> steer(const Json& command,
                                                ReplyKind kind = ReplyKind::any,
                                                std::optional<std::int64_t> timeoutMs = {}) {
    return conn->invoke(ActionMethod::validateConfig, dumpJson(command), timeoutMs, kind);
  }
  async::Future<std::optional<CoreReply>> raw(const std::string& bytes) {
    const QByteArray b64 = QByteArray::fromStdString(bytes).toBase64();
    return steer(Json{{"cmd", "raw"}, {"bytes", b64.toStdString()}});
  }
};

TEST(CoreChannel, RequestIdsAreMicrosecondsAndEightLetters) {
  const std::regex form("[0-9]{16}[a-z]{8}");
  const std::string a = createRequestId(), b = createRequestId();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

// Each row: what the core writes for a "validateConfig" call (with "$id" for the call's id)
// and what the call yields ("-" for nothing); the channel must stay usable after every row.
TEST(CoreChannel, LineFormsFromTheCore) {
  StreamErrors errors;
  Channel ch;
  ASSERT_EQ(ch.start(), "");
  const std::string ok = R"({"id":"$id","method":"validateConfig","data":"ok","code":0})";
  struct Row {
    const char* name;
    std::string bytes;
    std::string expect;
    const char* error;  // what the dropped line's report says; none for nullptr
  } rows[] = {
      {"crlf", ok + "\r\n", "ok", nullptr},
      {"cr alone", ok + "\r", "ok", nullptr},
      {"blank lines around", "\n\r\n  \n" + ok + "\n\n", "ok", nullptr},
      {"not json, then a reply", "{broken\n" + ok + "\n", "ok", "not JSON"},
      {"not json but utf-8, then a reply", "{\xc3\xa9}\n" + ok + "\n", "ok", "not JSON"},
      {"not utf-8, then a reply", "\xff\xfe\x80\n" + ok + "\n", "ok", "not UTF-8"},
      {"not utf-8 within a text, then a reply",
       "{\"id\":\"x\",\"data\":\"\xed\xa0\x80\"}\n" + ok + "\n", "ok", "not UTF-8"},
      {"not a result, then a reply", "[1,2]\n" + ok + "\n", "ok", "not a result"},
      {"missing code reads as success",
       R"({"id":"$id","method":"validateConfig","data":"fine"})"
       "\n",
       "fine", nullptr},
      {"error code keeps its text",
       R"({"id":"$id","method":"validateConfig","data":"bad","code":-1})"
       "\n",
       "bad", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    errors.texts.clear();
    const auto reply = await(ch.raw(row.bytes));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, row.expect);
    if (!row.error) {
      EXPECT_TRUE(errors.texts.empty());
    } else {
      ASSERT_EQ(errors.texts.size(), 1u);
      EXPECT_NE(errors.texts[0].find(row.error), std::string::npos) << errors.texts[0];
    }
  }
  // A line cut across two writes is one line: it answers the first call, not the second.
  const auto first = ch.raw(ok.substr(0, 20));
  const auto second = ch.raw(ok.substr(20) + "\n");
  const auto joined = await(first);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->data, "ok");
  EXPECT_FALSE(second.ready());
  EXPECT_EQ(ch.conn->pendingCount(), 1u);
  ch.conn->cancelPendingCalls();
  EXPECT_FALSE(await(second));
}

TEST(CoreChannel, LongLinesAreDecodedOffTheEventLoop) {
  Channel ch;
  ASSERT_EQ(ch.start(), "");
  for (const auto& [chars, background] :
       std::vector<std::pair<int, std::size_t>>{{51199, 0}, {51200, 1}, {300000, 1}}) {
    SCOPED_TRACE(chars);
    const std::size_t before = ch.conn->backgroundDecodes();
    const auto reply = await(ch.steer(Json{{"cmd", "sized"}, {"chars", chars}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ch.conn->backgroundDecodes() - before, background);
    EXPECT_GE(reply->data.get<std::string>().size(), static_cast<std::size_t>(chars - 100));
  }
  // A long line that is not UTF-8 is dropped on the pool, as a short one is on the spot; the
  // reply after it is taken.
  StreamErrors errors;
  const std::string bad = R"({"id":"x","data":")" + std::string(60000, 'a') + "\xff\"}\n";
  const auto after =
      await(ch.raw(bad + R"({"id":"$id","method":"validateConfig","data":"ok","code":0})" + "\n"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "ok");
  ASSERT_TRUE(waitFor([&] { return !errors.texts.empty(); }));
  EXPECT_NE(errors.texts[0].find("not UTF-8"), std::string::npos) << errors.texts[0];
}

TEST(CoreChannel, RepliesOfTheWrongKindAndLateRepliesEndNothingElse) {
  Channel ch;
  ASSERT_EQ(ch.start(), "");
  // A text where a flag is wanted ends the call at once (the fake clock never moves here).
  const auto wrong = await(ch.steer(
      Json{{"cmd", "result"},
           {"result", {{"id", "$id"}, {"method", "validateConfig"}, {"data", "x"}, {"code", 0}}}},
      ReplyKind::flag));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(ch.conn->pendingCount(), 0u);

  // A call that timed out; its reply comes later and is dropped without harm.
  const auto held = ch.steer(Json{{"cmd", "hold"}}, ReplyKind::any, 1000);
  ASSERT_TRUE(waitFor([&] { return ch.conn->pendingCount() == 1; }));
  ch.timers->advance(1000);
  ASSERT_TRUE(waitFor([&] { return held.ready(); }));
  EXPECT_FALSE(held.get());
  const auto released = await(ch.steer(Json{{"cmd", "release"}}));
  ASSERT_TRUE(released);
  EXPECT_EQ(released->data, "released");
  ch.timers->advance(1000);  // the clean-up timer of the first call
  EXPECT_EQ(ch.conn->pendingCount(), 0u);

  // Time-outs end their own calls in their own order, a shorter one made later first.
  const auto longer = ch.steer(Json{{"cmd", "hold"}}, ReplyKind::any, 5000);
  ASSERT_TRUE(waitFor([&] { return ch.conn->pendingCount() == 1; }));
  const auto shorter = ch.steer(Json{{"cmd", "hold"}}, ReplyKind::any, 1000);
  ASSERT_TRUE(waitFor([&] { return ch.conn->pendingCount() == 2; }));
  ch.timers->advance(1000);
  ASSERT_TRUE(waitFor([&] { return shorter.ready(); }));
  EXPECT_FALSE(shorter.get());
  EXPECT_FALSE(longer.ready());
  ch.timers->advance(4000);
  ASSERT_TRUE(waitFor([&] { return longer.ready(); }));
  EXPECT_FALSE(longer.get());
}

TEST(CoreChannel, PushedEventsAndTheEndOfTheStream) {
  Channel ch;
  ASSERT_EQ(ch.start(), "");
  const std::string crash = R"({"id":"","method":"message","data":{"type":"crash","data":"x"}})"
                            "\n";
  const std::string log = R"({"method":"message","data":{"type":"log","data":{"a":1}}})"
                          "\n";
  const auto reply = await(ch.raw(
      crash + log + R"({"id":"$id","method":"validateConfig","data":"ok","code":0})" + "\n"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(ch.events.size(), 2u);
  EXPECT_EQ(ch.events[0].type, CoreEventType::crash);
  EXPECT_EQ(ch.events[0].data, "x");
  EXPECT_EQ(ch.events[1].type, CoreEventType::log);

  // The core goes away: a pending call ends with nothing, and "socket done" is pushed.
  const auto pending = ch.steer(Json{{"cmd", "hold"}});
  ch.steer(Json{{"cmd", "close"}});
  ASSERT_TRUE(waitFor([&] { return ch.events.size() == 3; }));
  EXPECT_EQ(ch.events[2].type, CoreEventType::crash);
  EXPECT_EQ(ch.events[2].data, "socket done");
  ch.conn->cancelPendingCalls();
  EXPECT_FALSE(await(pending));
}

TEST(CoreChannel, OnlyTheStartedCoreBecomesTheConnection) {
  Channel ch;
  const std::uint16_t port = await(ch.conn->serverReady());
  auto dial = [port] {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, port);
    return s;
  };
  // Nobody is expected: refused at once.
  auto early = dial();
  ASSERT_TRUE(waitFor([&] { return ch.conn->refusedConnections() == 1; }));
  ASSERT_TRUE(waitFor([&] { return early->state() == QAbstractSocket::UnconnectedState; }));

  ASSERT_EQ(ch.start(), "");
  const auto pid = ch.conn->localCorePid();
  ASSERT_TRUE(pid);
  // A stranger after the start neither replaces the core nor is kept.
  auto late = dial();
  ASSERT_TRUE(waitFor([&] { return ch.conn->refusedConnections() == 2; }));
  const auto reply = await(ch.steer(Json{{"cmd", "pid"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, std::to_string(*pid));
}

// A helper service whose "/start" runs past the app's limit: the app hears "not started" while
// the helper starts its core anyway (as root, like the real helper), either before that answer
// (the core has connected by then) or after it (the app has started its own core meanwhile).
class LateHelper : public CoreServiceClient {
 public:
  LateHelper(CoreProgram program, bool connectsFirst)
      : program_(std::move(program)), connectsFirst_(connectsFirst) {
    // Kept from the start: a refused core may have ended, and its QProcess then reads 0, before
    // the test first looks.
    QObject::connect(&core, &QProcess::started, &core, [this] { startedPid = core.processId(); });
  }
  ~LateHelper() override {
    core.kill();
    core.waitForFinished(5000);
  }
  async::Future<bool> isHelperServiceRunning() override { return async::Future<bool>::ready(true); }
  async::Future<bool> startCoreViaService(std::string portText) override {
    QStringList args;
    for (const auto& a : program_.leadingArgs) args << QString::fromStdString(a);
    args << QString::fromStdString(portText);
    async::Promise<bool> answer;
    auto startCore = [this, args] { core.start(QString::fromStdString(program_.path), args); };
    if (!connectsFirst_) {
      // Once the app has gone on without it.
      QTimer::singleShot(0, &core, startCore);
      answer.set(false);
      return answer.future();
    }
    startCore();
    auto* poll = new QTimer(&core);
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, answer] {
      if (!conn->isCoreConnected()) return;
      poll->deleteLater();
      answer.set(false);
    });
    poll->start(5);
    return answer.future();
  }
  async::Future<bool> stopCoreViaService() override {
    core.kill();
    return async::Future<bool>::ready(true);
  }
  QProcess core;
  qint64 startedPid = 0;
  CoreConnection* conn = nullptr;  // the app's end, once made

 private:
  CoreProgram program_;
  bool connectsFirst_;
};

TEST(CoreChannel, AHelperStartOverItsTimeLimitLeavesOneCore) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper's core must run as root";
  {
    SCOPED_TRACE("the helper's core connected before the app gave up on it");
    LateHelper helper(fakeCoreProgram(), true);
    Channel ch(fakeCoreProgram(), &helper);
    helper.conn = ch.conn.get();
    ASSERT_EQ(await(ch.conn->startCore(true, "/tmp")), "");
    // It stays the core: no local one, no replaced connection, its calls answered.
    EXPECT_FALSE(ch.conn->localCorePid());
    const auto reply = await(ch.steer(Json{{"cmd", "pid"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, std::to_string(helper.core.processId()));
    EXPECT_TRUE(ch.events.empty());
  }
  {
    SCOPED_TRACE("the helper's core came after the app started its own");
    LateHelper helper({TESSIK_CORE_PATH, {}}, false);
    Channel ch(fakeCoreProgram(), &helper);
    helper.conn = ch.conn.get();
    ASSERT_EQ(await(ch.conn->startCore(true, "/tmp")), "");
    const auto local = ch.conn->localCorePid();
    ASSERT_TRUE(local);
    // The real core, refused, ends with its channel: no second core holds anything.
    ASSERT_TRUE(waitFor([&] { return helper.startedPid != 0; }));
    const qint64 late = helper.startedPid;
    ASSERT_TRUE(waitFor([&] { return ch.conn->refusedConnections() == 1; }));
    EXPECT_TRUE(waitFor([&] { return processGone(late); }));
    const auto reply = await(ch.steer(Json{{"cmd", "pid"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, std::to_string(*local));
    EXPECT_TRUE(ch.events.empty());
  }
}

TEST(CoreChannel, StartFailsBoundedWhenTheCoreExitsOrNeverConnects) {
  {
    Channel ch({"/bin/sh", {"-c", "exit 3", "sh"}});
    EXPECT_EQ(ch.start(), "the core exited with status 3");
    EXPECT_FALSE(ch.conn->isCoreConnected());
  }
  {
    Channel ch({"/nonexistent/tessikCore", {}});
    EXPECT_NE(ch.start().find("could not be started"), std::string::npos);
  }
  {
    // Alive but silent: the start gives up at the connect time-out and ends it.
    Channel ch({"/bin/sh", {"-c", "exec sleep 600", "sh"}});
    const auto outcome = ch.conn->startCore(false, "/tmp");
    ASSERT_TRUE(waitFor([&] { return ch.conn->localCorePid().has_value(); }));
    const qint64 pid = *ch.conn->localCorePid();
    EXPECT_FALSE(outcome.ready());
    ch.timers->advance(10000);
    EXPECT_EQ(await(outcome), "the core did not connect within 10 s");
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
  }
}

TEST(CoreChannel, StopWaitsForTheStreamAndDestroyReachesAHungCore) {
  Channel ch;
  ASSERT_EQ(ch.start(), "");
  qint64 pid = *ch.conn->localCorePid();
  EXPECT_TRUE(await(ch.conn->stop(true)));
  EXPECT_FALSE(ch.conn->isCoreConnected());
  EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
  // Nothing left to stop.
  EXPECT_FALSE(await(ch.conn->stop(true)));

  // A stopped (SIGSTOP) core ignores the polite end; the destroy time-out kills it.
  ASSERT_EQ(ch.start(), "");
  pid = *ch.conn->localCorePid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  const auto destroyed = ch.conn->destroy();
  ch.conn->onDestroyTimeout();
  EXPECT_TRUE(await(destroyed));
  EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
}

TEST(CoreChannel, TheCoreEndsWithAKilledApp) {
  // A child test program starts the stand-in core and prints its process id; SIGKILL of the
  // program must take the core with it.
  QProcess app;
  app.start(QCoreApplication::applicationFilePath(),
            {"--child", "core-holder", "/usr/bin/python3", QString::fromStdString(kFakeCore)});
  ASSERT_TRUE(waitFor([&] { return app.canReadLine(); }, 20000))
      << app.readAllStandardError().toStdString();
  const qint64 corePid = app.readLine().trimmed().toLongLong();
  ASSERT_GT(corePid, 0);
  ASSERT_FALSE(processGone(corePid));
  ::kill(static_cast<pid_t>(app.processId()), SIGKILL);
  app.waitForFinished(5000);
  EXPECT_TRUE(waitFor([&] { return processGone(corePid); }, 5000));
}

}  // namespace
}  // namespace tessik::app
