#include "profiles/subscription.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "model/providers.h"
#include "profiles/profile_files.h"

namespace tessik::app::profiles {
namespace {

using namespace providers;

constexpr char kProfile[] =
    "proxies:\n  - {name: SS, type: ss, server: 127.0.0.1, port: 1, "
    "cipher: aes-128-gcm, password: p}\n";

// A subscription server on 127.0.0.1 with one answer per path, hostile ones included.
class SubscriptionServer {
 public:
  SubscriptionServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { serve(s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
  }
  std::vector<std::string> userAgents;

 private:
  void serve(QTcpSocket* s) {
    const QByteArray request = s->readAll();
    if (!request.contains("\r\n\r\n")) return;
    const QByteArray path = request.split(' ').value(1);
    for (const QByteArray& line : request.split('\n'))
      if (line.toLower().startsWith("user-agent:"))
        userAgents.push_back(line.mid(11).trimmed().toStdString());
    auto reply = [s](const QByteArray& status, const QByteArray& headers, const QByteArray& body) {
      s->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\nConnection: close\r\n" + headers + "\r\n" + body);
      s->disconnectFromHost();
    };
    if (path == "/ok") {
      reply("200 OK",
            "subscription-userinfo: upload=1024; download=2048; total=10737418240; "
            "expire=1893456000\r\n"
            "content-disposition: attachment; filename*=UTF-8''%C3%A9t%C3%A9.yaml\r\n",
            kProfile);
    } else if (path == "/other") {
      reply("200 OK", "", "proxies: []\n");
    } else if (path == "/missing") {
      reply("404 Not Found", "", "no");
    } else if (path == "/html") {
      reply("200 OK", "content-type: text/html\r\n",
            "\n  <!DOCTYPE html><html><body>login</body></html>");
    } else if (path == "/empty") {
      reply("200 OK", "", "");
    } else if (path == "/text") {
      reply("200 OK", "", "hello, this is no profile\n");
    } else if (path == "/big") {
      // Claims and sends more than the cap, without a length the client could refuse early.
      s->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      const QByteArray chunk(64 * 1024, 'a');
      for (int i = 0; i < 40 && s->state() == QAbstractSocket::ConnectedState; ++i) s->write(chunk);
      s->disconnectFromHost();
    } else if (path == "/stall") {
      // A byte now and then, never the end.
      s->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      auto* drip = new QTimer(s);
      QObject::connect(drip, &QTimer::timeout, s, [s] { s->write("p"); });
      drip->start(50);
    }
  }
  QTcpServer server_;
};

// A port nobody listens on: bound, read back and closed.
std::string refusedUrl() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const auto port = probe.serverPort();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port) + "/sub";
}

struct Fixture {
  QTemporaryDir home;
  AppPaths paths;
  state::Container c;
  IdGenerator ids;
  SubscriptionClient client{{"tessik-test/1", 1 << 20, 1500}};
  std::vector<Profile> added;
  std::vector<Profile> stored;
  std::vector<std::string> validated;

  Fixture() { paths.completeSupport(home.path().toStdString()); }
  ProfileServices services() {
    return {&c, &paths, &client, &ids,
            // The core's check, as far as these cases need it: a profile names its proxies.
            [this](std::string path) {
              validated.push_back(path);
              std::ifstream in(path);
              const std::string text((std::istreambuf_iterator<char>(in)), {});
              return async::Future<std::string>::ready(
                  text.find("proxies:") == std::string::npos ? "yaml: not a configuration" : "");
            },
            [this](const Profile& p) {
              added.push_back(p);
              putProfile(c, p);
            },
            [this](const Profile& p) {
              stored.push_back(p);
              putProfile(c, p);
            }};
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    const auto dir = home.path().toStdString() + "/profiles";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    return out;
  }
};

template <class T>
bool settle(const async::Future<T>& f) {
  return QTest::qWaitFor([&] { return f.ready(); }, 10000);
}

TEST(Subscription, AddByUrlSendsTheUserAgentAndLabelsFromTheHeader) {
  SubscriptionServer server;
  Fixture fx;
  auto added = addProfileFromUrl(fx.services(), "  " + server.url("/ok") + " ", "");
  ASSERT_TRUE(settle(added));
  ASSERT_FALSE(added.failed()) << async::errorText(added.error());
  const Profile p = added.get();
  EXPECT_EQ(p.label, "été");
  EXPECT_EQ(p.url, server.url("/ok"));
  ASSERT_TRUE(p.subscriptionInfo);
  EXPECT_EQ(p.subscriptionInfo->total, 10737418240);
  EXPECT_EQ(p.subscriptionInfo->expire, 1893456000);
  EXPECT_EQ(server.userAgents, std::vector<std::string>{"tessik-test/1"});
  // The file is named by the id, whatever the server called it.
  EXPECT_EQ(fx.files(), std::vector<std::string>{std::to_string(p.id) + ".yaml"});
  EXPECT_EQ(fx.c.read(profilesProvider).size(), 1u);
  EXPECT_EQ(fx.c.read(currentProfileIdProvider), std::nullopt) << "the caller's add decides";
}

TEST(Subscription, BadAnswersLeaveNoRowAndNoFile) {
  SubscriptionServer server;
  struct Case {
    const char* what;
    std::string url;
    const char* key;  // the message, or none for the core's own reason
  };
  const Case cases[] = {
      {"empty URL", "", "profileUrlNullValidationDesc"},
      {"no URL", "abc", "profileUrlInvalidValidationDesc"},
      {"not http", "ftp://x", "profileUrlInvalidValidationDesc"},
      {"404", server.url("/missing"), nullptr},
      {"refused port", refusedUrl(), nullptr},
      {"stalling server", server.url("/stall"), nullptr},
      {"body over the cap", server.url("/big"), nullptr},
      {"web page", server.url("/html"), "profileParseErrorDesc"},
      {"empty 200", server.url("/empty"), nullptr},
      {"not a profile", server.url("/text"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    auto added = addProfileFromUrl(fx.services(), c.url, "");
    ASSERT_TRUE(settle(added));
    ASSERT_TRUE(added.failed());
    const std::string why = async::errorText(added.error());
    EXPECT_FALSE(why.empty());
    if (c.key) {
      EXPECT_NE(why.find(ui::messages::text(c.key).toStdString()), std::string::npos) << why;
    }
    EXPECT_TRUE(fx.c.read(profilesProvider).empty());
    EXPECT_TRUE(fx.added.empty());
    EXPECT_TRUE(fx.files().empty()) << fx.files().front();
  }
}

TEST(Subscription, AFailedUpdateLeavesTheFileByteIdentical) {
  SubscriptionServer server;
  Fixture fx;
  auto added = addProfileFromUrl(fx.services(), server.url("/ok"), "mine");
  ASSERT_TRUE(settle(added));
  Profile p = added.get();
  EXPECT_EQ(p.label, "mine") << "a given name wins over the header";
  const std::string file =
      fx.home.path().toStdString() + "/profiles/" + std::to_string(p.id) + ".yaml";
  auto read = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string before = read();
  for (const char* path : {"/missing", "/stall", "/big", "/html", "/empty", "/text"}) {
    SCOPED_TRACE(path);
    Profile target = p;
    target.url = server.url(path);
    auto updated = updateProfile(fx.services(), target);
    ASSERT_TRUE(settle(updated));
    EXPECT_TRUE(updated.failed());
    EXPECT_EQ(read(), before);
    EXPECT_EQ(fx.files().size(), 1u) << "no candidate left behind";
    EXPECT_FALSE(fx.c.read(isUpdatingProvider("profile_" + std::to_string(p.id))));
  }
  EXPECT_TRUE(fx.stored.empty());
  // A good answer replaces it.
  Profile target = p;
  target.url = server.url("/other");
  auto updated = updateProfile(fx.services(), target);
  ASSERT_TRUE(settle(updated));
  EXPECT_FALSE(updated.failed());
  EXPECT_EQ(read(), "proxies: []\n");
  ASSERT_EQ(fx.stored.size(), 1u);
}

TEST(Subscription, FilesAreCheckedLikeDownloads) {
  Fixture fx;
  const std::string dir = fx.home.path().toStdString() + "/picked";
  writeBytesCreating(dir + "/work.yaml", kProfile);
  writeBytesCreating(dir + "/page.html", "<html></html>");
  writeBytesCreating(dir + "/image.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  writeBytesCreating(dir + "/notes.txt", "shopping list");
  for (const char* bad : {"page.html", "image.png", "notes.txt", "absent.yaml"}) {
    SCOPED_TRACE(bad);
    auto added = addProfileFromFile(fx.services(), dir + "/" + bad, "");
    ASSERT_TRUE(settle(added));
    EXPECT_TRUE(added.failed());
  }
  EXPECT_TRUE(fx.files().empty());
  EXPECT_TRUE(fx.added.empty());
  auto added = addProfileFromFile(fx.services(), dir + "/work.yaml", "");
  ASSERT_TRUE(settle(added));
  ASSERT_FALSE(added.failed()) << async::errorText(added.error());
  EXPECT_EQ(added.get().label, "work");
  EXPECT_EQ(fx.files().size(), 1u);
}

TEST(Subscription, EnsureProfileFileFetchesOnlyWhatIsMissing) {
  SubscriptionServer server;
  Fixture fx;
  Profile p;
  p.id = 42;
  p.url = server.url("/other");
  auto first = ensureProfileFile(fx.services(), p);
  ASSERT_TRUE(settle(first));
  ASSERT_FALSE(first.failed()) << async::errorText(first.error());
  ASSERT_TRUE(first.get());
  EXPECT_EQ(fx.files(), std::vector<std::string>{"42.yaml"});
  auto second = ensureProfileFile(fx.services(), p);
  ASSERT_TRUE(settle(second));
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ(fx.stored.size(), 1u);
}

TEST(Subscription, ContentDispositionGivesALabelOnly) {
  struct Case {
    const char* header;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"attachment; filename*=UTF-8''%C3%A9t%C3%A9.yaml", "été"},
      {"attachment; filename=\"work.yml\"; filename*=UTF-8''b%20c.yaml", "b c"},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"..\\\\x\\\\evil.yaml\"", "evil"},
      {"attachment; filename*=UTF-8''%0a%0d.yaml", std::nullopt},
      {"inline", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(labelFromContentDisposition(c.header), c.label) << c.header;
  EXPECT_EQ(kMaxProfileBytes, 32 << 20);
}

}  // namespace
}  // namespace tessik::app::profiles
