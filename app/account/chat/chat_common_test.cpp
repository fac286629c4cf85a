#include "account/chat/chat_common.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QUrlQuery>

#include "model/qt_post.h"
#include "testing/test_util.h"

namespace tessik::app::chat {
namespace {

TEST(ChatCommon, LocaleTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh-TW", "zh_TW"}, {"zh", "zh_CN"}, {"zh_HK", "zh_CN"}, {"pt_BR", "en"},
      {"fr_FR", "en"},    {"", "en"},      {"ja_JP", "ja"},    {"zh_CN", "zh_CN"},
  };
  for (const auto& [name, locale] : cases) EXPECT_EQ(chatServiceLocale(name), locale) << name;
}

TEST(ChatCommon, AttachmentMimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Photo.JPG", "image/jpeg"}, {"archive.tar.gz", "application/octet-stream"},
      {"pdf", "application/pdf"},  {"scan.Pdf", "application/pdf"},
      {"a.webp", "image/webp"},    {"noextension", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(chatAttachmentMimeType(name), mime) << name;
}

TEST(ChatCommon, StorageKeysOfTheThreeChats) {
  const auto b64 = [](const std::string& s) {
    return QByteArray::fromStdString(s).toBase64(QByteArray::Base64UrlEncoding).toStdString();
  };
  const panel::UserInfo me{"o'neil@example.test", 0, 0};
  const panel::UserInfo noMail{"", 0, 0};
  EXPECT_EQ(chatwootConversationKey("https://cw.test", "tok", me),
            "chatwoot_conversation_" + b64("https://cw.test|tok|o'neil@example.test"));
  EXPECT_EQ(chatwootConversationKey("https://cw.test", "tok", noMail),
            "chatwoot_conversation_" + b64("https://cw.test|tok|anonymous"));
  EXPECT_EQ(chatwootConversationKey("https://cw.test", "tok", std::nullopt),
            "chatwoot_conversation_" + b64("https://cw.test|tok|anonymous"));
  EXPECT_EQ(crispChatStateKey("web-id", me),
            "crisp_chat_state_" + b64("web-id|o'neil@example.test"));
  EXPECT_EQ(crispChatStateKey("web-id", std::nullopt), "crisp_chat_state_" + b64("web-id|"));
  EXPECT_EQ(salesmartlyCacheKey("https://s.test/x", noMail),
            "customer_service_cache_" + b64("salesmartly|https://s.test/x|"));
  EXPECT_EQ(salesmartlyCacheKey("https://s.test/x", std::nullopt),
            "customer_service_cache_" + b64("salesmartly|https://s.test/x|anonymous"));
  // The padding stays: "ab" is "YWI=".
  EXPECT_EQ(chatStorageKey("k_", "ab"), "k_YWI=");
}

TEST(ChatCommon, AddressesOnlyOverHttpsOrToLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://chat.example.test", true}, {"http://chat.example.test", false},
      {"http://127.0.0.1:8080", true},     {"http://localhost:3000", true},
      {"http://[::1]:80", true},           {"http://10.0.0.1", false},
      {"ftp://chat.example.test", false},  {"https://", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(isAllowedChatAddress(QUrl(QString::fromLatin1(url))), allowed) << url;
  EXPECT_EQ(originOf(QUrl("https://Chat.Test:8443/widget?x=1#y")), "https://chat.test:8443");
}

TEST(ChatCommon, OwnSchemeLinksOnlyOfTheExpectedFormFromTheChatsPage) {
  const QUrl opened("https://go.crisp.test/chat/embed/?website_id=w");
  const QUrl chat("https://go.crisp.test");
  const QUrl foreign("https://ads.example.test");
  const QString tooLong = "crisp://x/" + QString(kMaxOwnSchemeLinkLength, QLatin1Char('a'));
  struct Case {
    QString url;
    QString method;
    QUrl initiator;
    bool navigation;
    bool mainFrameOnOpened;
    const char* refusal;  // none: kept in the chat
  };
  const Case cases[] = {
      {"crisp://open/chat", "GET", {}, true, true, nullptr},
      {"CRISP://Open/chat?x=1#y", "GET", {}, true, true, nullptr},
      {"crisp:path-only", "GET", chat, false, true, nullptr},
      {"crisp://open/chat", "get", chat, false, true, nullptr},
      {"https://go.crisp.test/", "GET", chat, false, true, "not a crisp address"},
      {"crispy://open", "GET", {}, true, true, "not a crisp address"},
      {"crisp://%zz", "GET", {}, true, true, "not a crisp address"},
      {tooLong, "GET", {}, true, true, "longer than 2048 characters"},
      {"crisp://me:secret@open/x",
       "GET",
       {},
       true,
       true,
       "it carries a user name, a password or a port"},
      {"crisp://open:8080/x",
       "GET",
       {},
       true,
       true,
       "it carries a user name, a password or a port"},
      {"crisp://", "GET", {}, true, true, "it names nothing"},
      {"crisp:///", "GET", {}, true, true, "it names nothing"},
      {"crisp://open/x", "POST", chat, false, true, "POST is not answered"},
      {"crisp://open/x", "GET", foreign, false, true, "asked by a page other than the chat's own"},
      {"crisp://open/x", "GET", {}, false, true, "asked by a page other than the chat's own"},
      {"crisp://open/x", "GET", {}, true, false, "asked by a page other than the chat's own"},
      {"crisp://open/x", "GET", chat, false, false, "asked by a page other than the chat's own"},
  };
  for (const Case& c : cases) {
    const auto refusal =
        ownSchemeRefusal(QStringLiteral("crisp"),
                         {QUrl(c.url, QUrl::StrictMode), c.method, c.initiator, c.navigation},
                         opened, c.mainFrameOnOpened);
    if (c.refusal) {
      EXPECT_EQ(refusal.value_or("kept").toStdString(), c.refusal) << c.url.left(60).toStdString();
    } else {
      EXPECT_FALSE(refusal) << c.url.toStdString() << ": " << refusal->toStdString();
    }
  }
  // A view without a scheme of its own keeps nothing.
  EXPECT_TRUE(ownSchemeRefusal(QString(), {QUrl("crisp://open/x"), "GET", {}, true}, opened, true));
}

TEST(ChatCommon, AttachmentAnswerReadsWithinTheLimit) {
  app::testing::TempDir dir;
  const QString photo = QString::fromStdString(dir.file("Photo.JPG"));
  QByteArray bytes(300 * 1024, '\0');
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  {
    QFile f(photo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  const Json ok = chatAttachmentAnswer(photo);
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["fileName"], "Photo.JPG");
  EXPECT_EQ(ok["mimeType"], "image/jpeg");
  EXPECT_EQ(ok["fileSize"], bytes.size());
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(ok["fileData"].get<std::string>())),
            bytes);
  EXPECT_EQ(chatAttachmentAnswer(std::nullopt), (Json{{"success", false}}));
  const QString big = QString::fromStdString(dir.file("big.pdf"));
  {
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(21LL * 1024 * 1024));
  }
  const Json refused = chatAttachmentAnswer(big);
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused.contains("error"));
  EXPECT_FALSE(refused.contains("fileData"));
  const Json missing = chatAttachmentAnswer(QString::fromStdString(dir.file("gone.png")));
  EXPECT_EQ(missing["success"], false);
  EXPECT_TRUE(missing.contains("error"));
}

TEST(ChatCommon, ChatwootAttributesAndCommands) {
  const Int now = 1'750'000'000'000;
  const panel::UserInfo user{"o'neil\"x@example.test", 1234, 0};
  SubscribeInfo sub;
  sub.plan.name = "Pro \"Max\"";
  sub.expiredAt = 1'750'000'000 - 86400;
  sub.transferEnable = 100LL << 30;
  sub.u = 1LL << 30;
  sub.d = 1LL << 29;
  const Json a = chatwootCustomAttributes(user, sub, "¥", now);
  EXPECT_EQ(a.dump(), Json({{"platform", "Linux"},
                            {"balance", "¥12.34"},
                            {"plan_name", "Pro \"Max\""},
                            {"expired_at", "Expired!"},
                            {"transfer_enable", "100.00 GB"},
                            {"used_traffic", "1.50 GB"}})
                          .dump());
  sub.expiredAt.reset();
  EXPECT_EQ(chatwootCustomAttributes(std::nullopt, sub, "¥", now)["expired_at"], "Infinite");
  EXPECT_TRUE(chatwootCustomAttributes(std::nullopt, std::nullopt, "¥", now).empty());
  // Each line posts one JSON string literal; parsed back, the e-mail is intact.
  const std::string script = chatwootCommandScript(user, std::nullopt, "¥", now, "en");
  std::vector<Json> posted;
  std::size_t at = 0;
  while (at < script.size()) {
    const std::size_t end = script.find('\n', at);
    const std::string line =
        script.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::string prefix = "window.postMessage(";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string literal = line.substr(prefix.size(), line.rfind(", '*');") - prefix.size());
    const std::string text = Json::parse(literal).get<std::string>();
    ASSERT_EQ(text.rfind("chatwoot-widget:", 0), 0u);
    posted.push_back(Json::parse(text.substr(16)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0]["event"], "set-user");
  EXPECT_EQ(posted[0]["identifier"], "o'neil\"x@example.test");
  EXPECT_EQ(posted[0]["user"]["name"], "o'neil\"x");
  EXPECT_EQ(posted[1], (Json{{"event", "set-locale"}, {"locale", "en"}}));
  EXPECT_EQ(posted[2]["customAttributes"]["balance"], "¥12.34");
  // No e-mail: no set-user.
  EXPECT_EQ(chatwootCommandScript(panel::UserInfo{"", 0, 0}, std::nullopt, "¥", now, "en")
                .find("set-user"),
            std::string::npos);
}

TEST(ChatCommon, CrispSessionData) {
  EXPECT_EQ(crispSessionData(std::nullopt, "2.1.0").dump(),
            R"({"platform":"Linux","app_version":"2.1.0"})");
  SubscribeInfo sub;
  sub.plan.id = 7;
  sub.plan.name = "Basic";
  sub.expiredAt = 1'600'000'000;
  sub.transferEnable = 0;
  const Json empty = crispSessionData(sub, "2.1.0");
  EXPECT_EQ(empty["usage_percentage"], "0.00%");
  EXPECT_EQ(empty["plan_id"], "7");
  // A past expiry keeps its date.
  EXPECT_EQ(empty["expired_at"],
            QDateTime::fromSecsSinceEpoch(1'600'000'000).toString("yyyy-MM-dd").toStdString());
  EXPECT_FALSE(empty.contains("reset_day"));
  sub.transferEnable = 100LL << 30;
  sub.u = 10LL << 30;
  sub.d = 15LL << 30;
  sub.resetDay = 12;
  sub.expiredAt.reset();
  const Json full = crispSessionData(sub, "2.1.0");
  std::vector<std::string> keys;
  for (const auto& [k, v] : full.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "app_version", "plan_name", "plan_id",
                                            "expired_at", "transfer_enable", "used_traffic",
                                            "remaining_traffic", "usage_percentage", "reset_day"}));
  EXPECT_EQ(full["expired_at"], "Infinite");
  EXPECT_EQ(full["remaining_traffic"], "75.00 GB");
  EXPECT_EQ(full["usage_percentage"], "25.00%");
  EXPECT_EQ(full["reset_day"], "12");
}

TEST(ChatCommon, WidgetAddressCarriesTheConversationOnlyWhenStored) {
  const QUrl first = chatwootWidgetUrl("https://cw.test", "tok", "zh_CN", "");
  EXPECT_EQ(first.path(), "/widget");
  EXPECT_FALSE(QUrlQuery(first).hasQueryItem("cw_conversation"));
  EXPECT_EQ(QUrlQuery(first).queryItemValue("website_token"), "tok");
  const QUrl again = chatwootWidgetUrl("https://cw.test", "tok", "zh_CN", "T");
  EXPECT_EQ(QUrlQuery(again).queryItemValue("cw_conversation"), "T");
}

TEST(ChatCommon, ProtectedValuesReadEmptyWhenUnreadable) {
  MemoryCredentialStore store;
  auto written = writeProtected(store, "k", "v");
  ASSERT_TRUE(written.ready());
  auto read = readProtected(store, "k");
  ASSERT_TRUE(read.ready());
  EXPECT_EQ(read.get(), "v");
  auto cleared = writeProtected(store, "k", "");
  ASSERT_TRUE(cleared.ready());
  EXPECT_EQ(readProtected(store, "k").get(), "");
  store.setAvailable(false);
  EXPECT_EQ(readProtected(store, "k").get(), "");
}

TEST(ChatCommon, RuntimeCheckFollowsTheSettingAndIsKeptUntilForgotten) {
  app::testing::TempDir dir;
  Preferences prefs(dir.file("prefs.json"), eventLoopPost());
  forgetWebRuntimeCheck();
  prefs.setBool(ChatSettings::kRuntimeAbsentKey, true);
  EXPECT_FALSE(isWebRuntimeAvailable(&prefs));
  prefs.setBool(ChatSettings::kRuntimeAbsentKey, false);
  EXPECT_FALSE(isWebRuntimeAvailable(&prefs));  // kept
  forgetWebRuntimeCheck();
  EXPECT_EQ(isWebRuntimeAvailable(&prefs), webRuntimeInstalled());
  EXPECT_EQ(ChatSettings::read(&prefs).downloadUrl.toStdString(),
            ChatSettings::kDefaultDownloadUrl);
  forgetWebRuntimeCheck();
}

}  // namespace
}  // namespace tessik::app::chat
