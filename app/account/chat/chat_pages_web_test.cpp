// The Chatwoot page in the real web engine against a stand-in widget on loopback
// (tests/app/support_chat_sites.py): the stored conversation, the commands once per document,
// the reloads after main-frame failures, the missing runtime, the permission answers and a
// navigation that leaves the chat; the web host's process (one for every open chat, ended
// with the last, a death said on the page) and its channel's checks; and the handler
// channel's sender check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPainter>
#include <QTcpSocket>
#include <QUrlQuery>

#include "account/chat/chat_pages.h"
#include "controls/app_modal.h"
#include "model/qt_post.h"
#include "testing/peers.h"
#include "testing/test_util.h"
#include "ui/link_launcher.h"
#include "web/web_host_channel.h"
#include "web/web_host_platform.h"

namespace tessik::app::chat {
namespace {

using app::testing::waitFor;

// A camera that exists, so the page's request reaches the app's answer (the machine has none).
const bool kFakeDevices = [] {
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
          qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --use-fake-device-for-media-stream");
  return true;
}();

class ChatSite {
 public:
  ChatSite() {
    peer = app::testing::Peer::start(
        "python3", {QString(TESSIK_APP_DIR) + "/../tests/app/support_chat_sites.py"},
        dir.file("site.log"));
    if (peer) port = peer->waitPortLine(20000).value_or(0);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  Json control(const std::string& path, const std::string& body = "") {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000)) return nullptr;
    const std::string request = (body.empty() ? "GET " : "POST ") + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    socket.write(request.data(), static_cast<qint64>(request.size()));
    QByteArray reply;
    while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
      if (!socket.waitForReadyRead(10000) && socket.bytesAvailable() == 0) break;
      reply += socket.readAll();
    }
    const auto at = reply.indexOf("\r\n\r\n");
    return parseJson(reply.mid(at + 4).toStdString()).value_or(Json());
  }
  std::vector<Json> entries(const std::string& kind) {
    std::vector<Json> out;
    const Json log = control("/__log");
    if (log.is_array())
      for (const Json& e : log)
        if (e.value("kind", "") == kind) out.push_back(e);
    return out;
  }
  std::vector<Json> commands() {
    std::vector<Json> out;
    for (const Json& e : entries("message")) {
      const std::string data = e.value("data", "");
      if (data.rfind("chatwoot-widget:", 0) == 0)
        out.push_back(parseJson(data.substr(16)).value_or(Json()));
    }
    return out;
  }
  app::testing::TempDir dir;
  std::unique_ptr<app::testing::Peer> peer;
  std::uint16_t port = 0;
};

// Runs a script in the page (in the web host) and waits for its value.
QVariant runInView(ChatWebView* view, const QString& script) {
  if (!view) return {};
  std::optional<Json> out;
  view->evaluate(script).then(
      [&](const async::Future<Json>& f) { out = f.failed() ? Json() : f.get(); });
  waitFor([&] { return out.has_value(); }, 10000);
  const QByteArray text = QByteArray::fromStdString("[" + dumpJson(out.value_or(Json())) + "]");
  return QJsonDocument::fromJson(text).array().at(0).toVariant();
}

// The page's picture, with what the web host draws in the chat's place (offscreen the host's
// window is not shown in the page), saved as ui::testing::screenshot does.
void chatShot(ChatHostPage& page, const char* name) {
  const QString dir = qEnvironmentVariable("TESSIK_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QImage shot = page.grab().toImage();
  ChatWebView* view = page.webView();
  if (view && view->isVisibleTo(&page)) {
    std::optional<QImage> drawn;
    view->grabPage().then(
        [&](const async::Future<QImage>& f) { drawn = f.failed() ? QImage() : f.get(); });
    waitFor([&] { return drawn.has_value(); }, 10000);
    if (drawn && !drawn->isNull()) {
      QPainter painter(&shot);
      painter.drawImage(view->mapTo(&page, QPoint(0, 0)), *drawn);
    }
  }
  QDir().mkpath(dir);
  shot.save(dir + "/" + name + ".png");
}

#define NEED_SITE(site) \
  if (!(site).port) GTEST_SKIP() << "python3 chat site could not start"

class ChatwootWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs = std::make_unique<Preferences>(dir.file("prefs.json"), eventLoopPost());
    forgetWebRuntimeCheck();
    window.resize(450, 700);
    window.show();
  }
  void TearDown() override { forgetWebRuntimeCheck(); }
  ChatServices services() {
    ChatServices s;
    s.preferences = prefs.get();
    s.secrets = &secrets;
    s.timers = timers;
    s.nowMs = [] { return Int{1'750'000'000'000}; };
    // Each test's own web storage: what a page finds again came from the keyring.
    s.webStorageRoot = QString::fromStdString(dir.file(webRoot));
    s.askDevice = [this](const QString& origin, const QString& device) {
      asked.push_back((origin + " " + device).toStdString());
      async::Promise<bool> no;
      no.set(false);
      return no.future();
    };
    return s;
  }
  ChatwootChatPage* open(const std::string& base, std::optional<panel::UserInfo> user) {
    delete page;
    page = new ChatwootChatPage(services(), base, "tok", std::move(user), std::nullopt, &window);
    page->resize(450, 700);
    page->show();
    return page;
  }
  std::string secret(const std::string& key) {
    std::string value;
    secrets.read(key, [&](CredentialStore::ReadResult r) {
      if (r) value = r->value_or("");
    });
    return value;
  }
  QVariant run(const QString& script) { return runInView(page->webView(), script); }
  void advance(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 100) {
      timers->advance(100);
      QCoreApplication::processEvents();
    }
  }

  app::testing::TempDir dir;
  std::unique_ptr<Preferences> prefs;
  MemoryCredentialStore secrets;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  QWidget window;
  ChatwootChatPage* page = nullptr;
  std::vector<std::string> asked;
  std::string webRoot = "web";
};

TEST_F(ChatwootWeb, KeepsTheConversationAndTellsTheAgentOnce) {
  ChatSite site;
  NEED_SITE(site);
  const panel::UserInfo user{"o'neil@example.test", 1234, 0};
  open(site.origin(), user);
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }, 30000)) << page->errorText().toStdString();
  ASSERT_TRUE(waitFor([&] { return site.commands().size() >= 3; }, 15000));
  // A probe posted after the commands: anything posted twice would be in the log before it.
  run(QStringLiteral("window.postMessage('probe', '*')"));
  ASSERT_TRUE(waitFor([&] {
    for (const Json& e : site.entries("message"))
      if (e.value("data", "") == "probe") return true;
    return false;
  }));
  const auto commands = site.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0]["event"], "set-user");
  EXPECT_EQ(commands[0]["identifier"], "o'neil@example.test");
  EXPECT_EQ(commands[0]["user"]["name"], "o'neil");
  EXPECT_EQ(commands[1]["event"], "set-locale");
  EXPECT_EQ(commands[2]["customAttributes"]["balance"], "¥12.34");
  EXPECT_EQ(commands[2]["customAttributes"]["platform"], "Linux");
  EXPECT_FALSE(commands[2]["customAttributes"].contains("commission_balance"));
  // The first address had no conversation; the token the chat reported is in the keyring.
  auto widgets = site.entries("widget");
  ASSERT_EQ(widgets.size(), 1u);
  EXPECT_FALSE(widgets[0]["query"].contains("cw_conversation"));
  EXPECT_EQ(widgets[0]["query"]["website_token"], "tok");
  ASSERT_TRUE(waitFor([&] { return secret(page->storageKey()) == "T"; }));
  EXPECT_FALSE(prefs->getString(page->storageKey()).has_value());
  QCoreApplication::processEvents();
  chatShot(*page, "support_chatwoot");
  // Opened again: the same conversation.
  open(site.origin(), user);
  ASSERT_TRUE(waitFor([&] { return site.entries("widget").size() == 2; }, 30000));
  EXPECT_EQ(site.entries("widget")[1]["query"]["cw_conversation"], "T");
}

TEST_F(ChatwootWeb, MainFrameFailuresReloadAfterTwoFourSixSecondsThenShowTheError) {
  ChatSite site;
  NEED_SITE(site);
  // A failing sub-frame counts for nothing.
  site.control("/__mode", R"({"subframe": true})");
  open(site.origin(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }, 30000));
  EXPECT_EQ(page->reloads(), 0);
  EXPECT_EQ(page->shownView(), 2);
  site.control("/__mode", R"({"subframe": false, "drop_widget": 1000})");
  open(site.origin(), std::nullopt);
  const auto widgetCount = [&] { return site.entries("widget").size(); };
  ASSERT_TRUE(waitFor([&] { return page->reloads() == 1; }, 30000));
  for (int wait : {2000, 4000, 6000}) {
    SCOPED_TRACE(wait);
    const std::size_t before = widgetCount();
    advance(wait - 100);
    EXPECT_EQ(widgetCount(), before);
    advance(100);
    ASSERT_TRUE(waitFor([&] { return widgetCount() > before; }, 15000));
    if (wait < 6000) {
      ASSERT_TRUE(waitFor([&] { return page->reloads() == wait / 2000 + 1; }, 30000));
    }
  }
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }, 30000));
  EXPECT_TRUE(page->errorText().startsWith("Loading failed: ")) << page->errorText().toStdString();
  QCoreApplication::processEvents();
  chatShot(*page, "support_chatwoot_error");
  // Retry starts again from a fresh view.
  site.control("/__mode", R"({"drop_widget": 0})");
  page->retry();
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 2 && !page->loading(); }, 30000));
  EXPECT_EQ(page->reloads(), 0);
}

TEST_F(ChatwootWeb, MissingRuntimeStartsNoEngineUntilRetried) {
  ChatSite site;
  NEED_SITE(site);
  prefs->setBool(ChatSettings::kRuntimeAbsentKey, true);
  open(site.origin(), std::nullopt);
  EXPECT_EQ(page->shownView(), 0);
  EXPECT_EQ(page->webView(), nullptr);
  // No web host process either.
  EXPECT_EQ(web::WebHost::runningProcessId(), 0);
  QCoreApplication::processEvents();
  chatShot(*page, "support_chat_runtime_missing");
  // The download page is a setting and goes to the browser.
  std::vector<QUrl> launched;
  ui::LinkLauncher::Replacement browser([&](const QUrl& u) {
    launched.push_back(u);
    return true;
  });
  for (auto* b : page->findChildren<QPushButton*>())
    if (b->accessibleName() == "Download WebView2") b->click();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].toString().toStdString(), ChatSettings::kDefaultDownloadUrl);
  prefs->setBool(ChatSettings::kRuntimeAbsentKey, false);
  // The kept answer holds until the user says it is installed.
  page->retry();
  EXPECT_EQ(page->shownView(), 0);
  page->retryRuntimeCheck();
  EXPECT_EQ(page->shownView(), 2);
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }, 30000));
}

TEST_F(ChatwootWeb, DevicesNeedTheUsersYesAndLeavingTheChatOpensTheBrowser) {
  ChatSite site;
  NEED_SITE(site);
  ChatSite other;
  NEED_SITE(other);
  open(site.origin(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }, 30000));
  run(
      QStringLiteral("navigator.mediaDevices.getUserMedia({video: true}).then("
                     "function () { window.mediaResult = 'granted'; },"
                     "function (e) { window.mediaResult = 'denied:' + e.name; })"));
  ASSERT_TRUE(waitFor([&] { return !run("window.mediaResult").toString().isEmpty(); }, 15000));
  EXPECT_TRUE(run("window.mediaResult").toString().startsWith("denied"))
      << run("window.mediaResult").toString().toStdString();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], site.origin() + " camera");
  std::vector<QUrl> launched;
  ui::LinkLauncher::Replacement browser([&](const QUrl& u) {
    launched.push_back(u);
    return true;
  });
  run(QString::fromStdString("location.href = '" + other.origin() + "/foreign'"));
  ASSERT_TRUE(waitFor([&] { return !launched.empty(); }, 15000));
  EXPECT_EQ(launched[0].toString().toStdString(), other.origin() + "/foreign");
  EXPECT_TRUE(page->webView()->onOpenedOrigin());
  EXPECT_TRUE(other.entries("message").empty());
}

TEST_F(ChatwootWeb, PlainHttpToAnotherHostIsNotOpened) {
  open("http://chat.example.test", panel::UserInfo{"a@b.c", 100, 0});
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }));
  EXPECT_EQ(page->errorText().toStdString(), "Loading failed: http://chat.example.test");
  EXPECT_EQ(page->webView(), nullptr);
  for (auto* b : page->findChildren<QPushButton*>())
    if (b->accessibleName() == "Retry") {
      EXPECT_FALSE(b->isVisibleTo(page));
    }
}

// The parent of a process, from /proc; 0 once it is gone.
qint64 parentOf(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("PPid:")) return line.mid(5).trimmed().toLongLong();
  return 0;
}

TEST_F(ChatwootWeb, TheEngineRunsInAHostThatEndsWithTheLastChatAndSaysWhenItDies) {
  ChatSite site;
  NEED_SITE(site);
  open(site.origin(), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }, 30000)) << page->errorText().toStdString();
  const qint64 first = page->webView()->hostProcessId();
  ASSERT_GT(first, 0);
  EXPECT_EQ(parentOf(first), QCoreApplication::applicationPid());
  EXPECT_EQ(web::WebHost::runningProcessId(), first);
  // The host dies: the page says so, no hang, and Retry starts a new one.
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }, 15000));
  EXPECT_TRUE(
      page->errorText().startsWith("Loading failed: the web engine's process ended unexpectedly"))
      << page->errorText().toStdString();
  ASSERT_TRUE(waitFor([&] { return parentOf(first) == 0; }, 15000));
  QCoreApplication::processEvents();
  chatShot(*page, "support_chat_host_lost");
  page->retry();
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 2 && !page->loading(); }, 30000))
      << page->errorText().toStdString();
  const qint64 second = page->webView()->hostProcessId();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  // Two chats share the host; it ends with the last of them.
  auto* other =
      new ChatwootChatPage(services(), site.origin(), "tok", std::nullopt, std::nullopt, &window);
  ASSERT_TRUE(waitFor([&] { return !other->loading(); }, 30000));
  EXPECT_EQ(other->webView()->hostProcessId(), second);
  delete page;
  page = nullptr;
  advance(1000);
  EXPECT_EQ(parentOf(second), QCoreApplication::applicationPid());
  delete other;
  ASSERT_TRUE(waitFor([&] { return parentOf(second) == 0; }, 15000));
  EXPECT_EQ(web::WebHost::runningProcessId(), 0);
}

TEST(WebHostChannel, EachEndChecksTheProcessAtTheOther) {
  QLocalServer server;
  server.setSocketOptions(QLocalServer::UserAccessOption);
  ASSERT_TRUE(
      server.listen(QStringLiteral("tessik-web-test-%1").arg(QCoreApplication::applicationPid())));
  // Reachable by this user alone.
  struct stat mode {};
  ASSERT_EQ(::stat(server.fullServerName().toLocal8Bit().constData(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 077, 0u) << std::oct << mode.st_mode;
  QLocalSocket client;
  client.connectToServer(server.fullServerName());
  ASSERT_TRUE(client.waitForConnected(10000));
  ASSERT_TRUE(server.waitForNewConnection(10000));
  QLocalSocket* accepted = server.nextPendingConnection();
  EXPECT_EQ(web::channelPeerProcessId(accepted->socketDescriptor(), web::ChannelEnd::listening),
            QCoreApplication::applicationPid());
  EXPECT_EQ(web::channelPeerProcessId(client.socketDescriptor(), web::ChannelEnd::connecting),
            QCoreApplication::applicationPid());
  // A host whose channel leads to another process than its parent refuses it.
  const auto run = app::testing::runProgram(
      QStringLiteral("bash"),
      {QStringLiteral("-c"), QStringLiteral("\"$0\" --channel \"$1\" & wait $!"),
       web::webHostPath(), server.fullServerName()},
      30000);
  EXPECT_EQ(run.exitCode, 4) << run.err;
  EXPECT_NE(run.err.find("not the app that started it"), std::string::npos) << run.err;
  // A broken frame is refused, not read.
  web::HostMessageReader reader;
  QByteArray huge(4, '\xff');
  reader.feed(huge);
  bool broken = false;
  EXPECT_FALSE(reader.next(&broken).has_value());
  EXPECT_TRUE(broken);
  web::HostMessageReader list;
  list.feed(web::encodeHostMessage(web::HostMessage::array({1, 2})));
  EXPECT_FALSE(list.next(&broken).has_value());
  EXPECT_TRUE(broken);
  web::HostMessageReader whole;
  const QByteArray frame = web::encodeHostMessage({{"t", "url"}, {"view", 3}});
  whole.feed(frame.left(5));
  EXPECT_FALSE(whole.next(&broken).has_value());
  EXPECT_FALSE(broken);
  whole.feed(frame.mid(5));
  const auto message = whole.next(&broken);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ((*message)["view"], 3);
}

TEST(ChatBridgeTest, AnswersOnlyWhileOnTheOpenedOrigin) {
  bool allowed = false;
  QObject owner;
  ChatBridge bridge([&] { return allowed; }, &owner);
  int ran = 0;
  bridge.setHandler("persistConversationToken", [&](const Json& args) {
    ++ran;
    async::Promise<Json> done;
    done.set(args.at(0));
    return done.future();
  });
  std::vector<QString> answers;
  QObject::connect(&bridge, &ChatBridge::answered,
                   [&](int, const QString& result) { answers.push_back(result); });
  bridge.call("persistConversationToken", R"(["X"])", 1);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(bridge.refusedCalls(), 1);
  allowed = true;
  bridge.call("persistConversationToken", R"(["X"])", 2);
  bridge.call("unknown", "[]", 3);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(answers, (std::vector<QString>{"null", "\"X\"", "null"}));
}

}  // namespace
}  // namespace tessik::app::chat

namespace tessik::app::chat {
namespace {

class SalesmartlyWeb : public ChatwootWeb {
 protected:
  // A closed page's last snapshot is written once its view answers: waited for here, while
  // the store it writes to is still there.
  void TearDown() override {
    delete chat;
    chat = nullptr;
    EXPECT_TRUE(waitFor(
        [] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (dynamic_cast<ChatWebView*>(w)) return false;
          return true;
        },
        15000));
    ChatwootWeb::TearDown();
  }
  SalesmartlyChatPage* openChat(const ChatSite& site, std::optional<panel::UserInfo> user) {
    delete chat;
    chat = new SalesmartlyChatPage(services(), site.origin() + "/salesmartly", std::move(user),
                                   &window);
    chat->resize(450, 700);
    chat->show();
    return chat;
  }
  QVariant runIn(const QString& script) { return runInView(chat->webView(), script); }
  static std::vector<Json> logged(ChatSite& site, const char* field) {
    std::vector<Json> out;
    for (const Json& e : site.entries("message")) {
      const auto j = parseJson(e.value("data", ""));
      if (j && j->is_object() && j->contains(field)) out.push_back(*j);
    }
    return out;
  }
  ChatServices services() {
    ChatServices s = ChatwootWeb::services();
    s.pickFile = [this]() {
      ++picks;
      async::Promise<std::optional<QString>> answer;
      answer.set(nextPick);
      return answer.future();
    };
    return s;
  }
  SalesmartlyChatPage* chat = nullptr;
  int picks = 0;
  std::optional<QString> nextPick;
};

TEST_F(SalesmartlyWeb, KeepsTheChatsEntriesAndServesItsFileInputs) {
  ChatSite site;
  NEED_SITE(site);
  // A stored list is no snapshot: the chat starts empty.
  const std::string key = salesmartlyCacheKey(site.origin() + "/salesmartly", std::nullopt);
  secrets.write(key, "[1, 2]", [](auto) {});
  openChat(site, std::nullopt);
  EXPECT_EQ(chat->storageKey(), key);
  ASSERT_TRUE(waitFor([&] { return !chat->loading(); }, 30000)) << chat->errorText().toStdString();
  ASSERT_TRUE(waitFor([&] { return logged(site, "visitor").size() == 1; }));
  const Json first = logged(site, "visitor")[0];
  EXPECT_EQ(first["ua"], SalesmartlyChatPage::kUserAgent);
  // The first persist: the "sales" entry only.
  ASSERT_TRUE(
      waitFor([&] { return secret(key).find("salesmartly_visitor") != std::string::npos; }));
  EXPECT_EQ(secret(key).find("other_key"), std::string::npos);
  // The interceptor is in after 1.5 s; two quick clicks open one picker.
  ASSERT_TRUE(waitFor(
      [&] {
        return runIn(
                   "Array.from(document.styleSheets).some(function (s) {"
                   " return Array.from(s.cssRules).some(function (r) {"
                   " return r.cssText.indexOf('pointer-events') >= 0; }); })")
            .toBool();
      },
      15000));
  QByteArray bytes(200 * 1024, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  const QString photo = QString::fromStdString(dir.file("Photo.JPG"));
  {
    QFile f(photo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  nextPick = photo;
  runIn("document.getElementById('f').click(); document.getElementById('lab').click();");
  ASSERT_TRUE(waitFor([&] { return logged(site, "file").size() == 1; }, 15000));
  EXPECT_EQ(picks, 1);
  const Json file = logged(site, "file")[0];
  EXPECT_EQ(file["file"], "Photo.JPG");
  EXPECT_EQ(file["type"], "image/jpeg");
  EXPECT_EQ(file["size"], bytes.size());
  EXPECT_EQ(file["sha256"],
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
  QCoreApplication::processEvents();
  chatShot(*chat, "support_salesmartly");
  // Above 20 MiB: refused unread, the input gets nothing.
  const QString big = QString::fromStdString(dir.file("big.png"));
  {
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(21LL * 1024 * 1024));
  }
  nextPick = big;
  ASSERT_TRUE(waitFor(
      [&] {
        runIn("document.getElementById('f').click()");
        return picks == 2;
      },
      15000));
  ASSERT_TRUE(waitFor(
      [&] {
        for (const QString& line : chat->webView()->consoleLines())
          if (line.startsWith("[Salesmartly] File selection error:")) return true;
        return false;
      },
      15000));
  EXPECT_EQ(logged(site, "file").size(), 1u);
  // Closing stores one last snapshot; the next opening continues with the same visitor.
  const std::string visitor = first["visitor"];
  delete chat;
  chat = nullptr;
  ASSERT_TRUE(waitFor([&] { return secret(key).find(visitor) != std::string::npos; }));
  // A fresh profile folder: only the keyring's copy can bring the visitor back.
  webRoot = "web-again";
  openChat(site, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return !chat->loading(); }, 30000));
  ASSERT_TRUE(waitFor([&] {
    return runIn("localStorage.getItem('salesmartly_visitor')").toString() ==
           QString::fromStdString(visitor);
  }));
}

TEST_F(SalesmartlyWeb, CountsItsRetriesOnTheButton) {
  ChatSite site;
  NEED_SITE(site);
  site.control("/__mode", R"({"drop_sales": 1000})");
  openChat(site, panel::UserInfo{"", 0, 0});
  EXPECT_EQ(chat->storageKey(), chatStorageKey("customer_service_cache_",
                                               "salesmartly|" + site.origin() + "/salesmartly|"));
  const auto button = [&]() -> QPushButton* {
    for (auto* b : chat->findChildren<QPushButton*>())
      if (b->accessibleName() == "Retry") return b;
    return nullptr;
  };
  for (int n : {2, 3}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(waitFor([&] { return chat->retries() == n - 1 && chat->shownView() == 1; }, 30000));
    EXPECT_TRUE(chat->errorText().startsWith("加载错误 (HttpError): net::ERR_EMPTY_RESPONSE"))
        << chat->errorText().toStdString();
    EXPECT_TRUE(button()->isVisibleTo(chat));
    EXPECT_EQ(button()->text().toStdString(), "⟳ Retry (" + std::to_string(n) + "/3)");
    advance(2000 * (n - 1));
  }
  ASSERT_TRUE(waitFor([&] { return chat->retries() == 3 && chat->shownView() == 1; }, 30000));
  EXPECT_FALSE(button()->isVisibleTo(chat));
  QCoreApplication::processEvents();
  chatShot(*chat, "support_salesmartly_error");
  advance(6000);
  const auto loads = [&] { return site.entries("salesmartly").size(); };
  ASSERT_TRUE(
      waitFor([&] { return loads() >= 4 && chat->shownView() == 1 && !chat->loading(); }, 30000));
  const std::size_t after = loads();
  advance(20000);
  EXPECT_EQ(loads(), after);
  EXPECT_EQ(chat->shownView(), 1);
}

}  // namespace
}  // namespace tessik::app::chat

namespace tessik::app::chat {
namespace {

class CrispWeb : public SalesmartlyWeb {
 protected:
  void TearDown() override {
    delete crisp;
    crisp = nullptr;
    SalesmartlyWeb::TearDown();
  }
  CrispChatPage* openCrisp(ChatSite& site, std::optional<panel::UserInfo> user,
                           std::optional<SubscribeInfo> sub = std::nullopt) {
    prefs->setString(CrispChatPage::kEmbedHostKey, site.origin());
    prefs->setString(CrispChatPage::kClientHostKey, site.origin());
    delete crisp;
    crisp =
        new CrispChatPage(services(), "web-id", std::move(user), std::move(sub), "2.1.0", &window);
    crisp->resize(450, 700);
    crisp->show();
    return crisp;
  }
  static std::vector<Json> sets(ChatSite& site) {
    std::vector<Json> out;
    for (const Json& e : logged(site, "crisp")) out.push_back(e["crisp"]);
    return out;
  }
  CrispChatPage* crisp = nullptr;
};

TEST_F(CrispWeb, SetsTheChatUpOnceAndKeepsItsSession) {
  ChatSite site;
  NEED_SITE(site);
  SubscribeInfo sub;
  sub.plan.id = 3;
  sub.plan.name = "Pro";
  sub.transferEnable = 0;
  openCrisp(site, panel::UserInfo{"o'neil@example.test", 0, 0}, sub);
  EXPECT_EQ(crisp->storageKey(),
            crispChatStateKey("web-id", panel::UserInfo{"o'neil@example.test", 0, 0}));
  ASSERT_TRUE(waitFor([&] { return !crisp->loading(); }, 30000))
      << crisp->errorText().toStdString();
  EXPECT_EQ(crisp->shownView(), 2);
  ASSERT_TRUE(waitFor([&] { return sets(site).size() == 3; }, 15000));
  const auto commands = sets(site);
  EXPECT_EQ(commands[0], Json::parse(R"(["set", "user:email", ["o'neil@example.test"]])"));
  EXPECT_EQ(commands[1], Json::parse(R"(["set", "user:nickname", ["o'neil@example.test"]])"));
  EXPECT_EQ(commands[2][1], "session:data");
  const Json pairs = commands[2][2][0];
  ASSERT_TRUE(pairs.is_array());
  EXPECT_EQ(pairs[0], Json::parse(R"(["platform", "Linux"])"));
  bool percentage = false;
  for (const Json& p : pairs) percentage |= p == Json::parse(R"(["usage_percentage", "0.00%"])");
  EXPECT_TRUE(percentage) << pairs.dump();
  const Json first = logged(site, "crispSession").at(0);
  EXPECT_EQ(first["runtime"],
            Json::parse(R"({"lock_maximized": true, "cross_origin_cookies": true})"));
  // The snapshot holds Crisp's entries only.
  ASSERT_TRUE(waitFor(
      [&] { return secret(crisp->storageKey()).find("crisp-client") != std::string::npos; }));
  EXPECT_EQ(secret(crisp->storageKey()).find("unrelated"), std::string::npos);
  QCoreApplication::processEvents();
  chatShot(*crisp, "support_crisp");
  // Closed and opened again: the same session comes back into the page.
  const std::string key = crisp->storageKey();
  secrets.write(key, "", [](auto) {});
  delete crisp;
  crisp = nullptr;
  ASSERT_TRUE(waitFor([&] {
    return secret(key).find(first["crispSession"].get<std::string>()) != std::string::npos;
  }));
  // A fresh profile folder: only the keyring's copy can bring the session back.
  webRoot = "web-again";
  openCrisp(site, panel::UserInfo{"o'neil@example.test", 0, 0}, sub);
  ASSERT_TRUE(waitFor([&] { return logged(site, "crispSession").size() == 2; }, 30000));
  EXPECT_EQ(logged(site, "crispSession")[1]["crispSession"], first["crispSession"]);
}

TEST_F(CrispWeb, WithoutAUserTheNicknameIsUser) {
  ChatSite site;
  NEED_SITE(site);
  openCrisp(site, std::nullopt);
  EXPECT_EQ(crisp->storageKey(), chatStorageKey("crisp_chat_state_", "web-id|"));
  ASSERT_TRUE(waitFor([&] { return sets(site).size() == 2; }, 30000));
  EXPECT_EQ(sets(site)[0], Json::parse(R"(["set", "user:nickname", ["User"]])"));
  EXPECT_EQ(sets(site)[1][1], "session:data");
}

TEST_F(CrispWeb, ItsOwnSchemeStaysInTheChat) {
  ChatSite site;
  NEED_SITE(site);
  site.control("/__mode", R"({"crisp_links": true})");
  std::vector<QUrl> launched;
  ui::LinkLauncher::Replacement browser([&](const QUrl& u) {
    launched.push_back(u);
    return true;
  });
  openCrisp(site, std::nullopt);
  ASSERT_TRUE(waitFor([&] { return !crisp->loading(); }, 30000))
      << crisp->errorText().toStdString();
  ChatWebView* view = crisp->webView();
  const auto run = [&](const QString& script) { return runInView(view, script); };
  const auto answer = [&](const QString& url) -> std::optional<ChatWebView::OwnSchemeAnswer> {
    for (const auto& a : view->ownSchemeAnswers())
      if (a.url == url) return a;
    return std::nullopt;
  };
  // The page's own picture is kept (answered empty); the other origin's frame is refused.
  ASSERT_TRUE(waitFor(
      [&] { return answer("crisp://open/pixel.png") && answer("crisp://foreign/pixel.png"); },
      15000));
  EXPECT_TRUE(answer("crisp://open/pixel.png")->kept);
  EXPECT_FALSE(answer("crisp://open/pixel.png")->navigation);
  EXPECT_FALSE(answer("crisp://foreign/pixel.png")->kept);
  EXPECT_EQ(run("document.getElementById('crisp-picture').complete").toBool(), true);
  // The link: the chat stays where it is, nothing fails, nothing leaves the app.
  run(QStringLiteral("document.getElementById('crisp-link').click()"));
  ASSERT_TRUE(waitFor([&] { return answer("crisp://open/chat").has_value(); }, 15000));
  EXPECT_TRUE(answer("crisp://open/chat")->kept);
  EXPECT_TRUE(answer("crisp://open/chat")->navigation);
  // (A frame's links of other schemes need a user's click: tests/app/support_chat.sh.)
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(run("location.pathname").toString().toStdString(), "/chat/embed/");
  EXPECT_EQ(crisp->shownView(), 2);
  EXPECT_EQ(crisp->retries(), 0);
  EXPECT_FALSE(crisp->loading());
}

TEST_F(CrispWeb, AMissingClientScriptRetriesThenShowsTheErrorWithoutRetry) {
  ChatSite site;
  NEED_SITE(site);
  site.control("/__mode", R"({"ljs_404": true})");
  openCrisp(site, std::nullopt);
  const auto button = [&]() -> QPushButton* {
    for (auto* b : crisp->findChildren<QPushButton*>())
      if (b->accessibleName() == "Retry") return b;
    return nullptr;
  };
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(waitFor([&] { return crisp->retries() == n && crisp->shownView() == 1; }, 30000));
    EXPECT_EQ(crisp->errorText().toStdString(), "加载失败: Crisp initialization failed");
    EXPECT_EQ(button()->isVisibleTo(crisp), n < 3);
    advance(2000 * n);
  }
  ASSERT_TRUE(waitFor(
      [&] {
        return site.entries("crisp").size() == 4 && crisp->shownView() == 1 && !crisp->loading();
      },
      30000));
  EXPECT_FALSE(button()->isVisibleTo(crisp));
  QCoreApplication::processEvents();
  chatShot(*crisp, "support_crisp_error");
}

}  // namespace
}  // namespace tessik::app::chat
