#include "account/chat/chat_common.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QUrlQuery>
#include <algorithm>
#include <map>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "controls/app_modal.h"
#include "web/web_host_channel.h"

namespace tessik::app::chat {

std::string chatServiceLocale(const std::string& localeName) {
  static const std::map<std::string, std::string> table{
      {"zh_CN", "zh_CN"}, {"zh_TW", "zh_TW"}, {"zh", "zh_CN"}, {"en", "en"},
      {"ja", "ja"},       {"ko", "ko"},       {"ru", "ru"},    {"vi", "vi"}};
  std::string name = localeName.empty() ? "en" : localeName;
  std::replace(name.begin(), name.end(), '-', '_');
  if (auto it = table.find(name); it != table.end()) return it->second;
  if (auto it = table.find(name.substr(0, name.find('_'))); it != table.end()) return it->second;
  return "en";
}

std::string currentChatLocale() {
  return chatServiceLocale(QLocale().name().toStdString());
}

std::string chatAttachmentMimeType(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  QString ext =
      QString::fromStdString(dot == std::string::npos ? fileName : fileName.substr(dot + 1))
          .toLower();
  static const std::map<QString, const char*> table{
      {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"png", "image/png"},
      {"gif", "image/gif"},      {"webp", "image/webp"}, {"bmp", "image/bmp"},
      {"pdf", "application/pdf"}};
  const auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

std::string chatStorageKey(const std::string& prefix, const std::string& text) {
  const QByteArray encoded =
      QByteArray::fromStdString(text).toBase64(QByteArray::Base64UrlEncoding);
  return prefix + encoded.toStdString();
}

std::string chatwootConversationKey(const std::string& baseUrl, const std::string& websiteToken,
                                    const std::optional<panel::UserInfo>& user) {
  const std::string email = user && !user->email.empty() ? user->email : "anonymous";
  return chatStorageKey("chatwoot_conversation_", baseUrl + "|" + websiteToken + "|" + email);
}

std::string crispChatStateKey(const std::string& websiteId,
                              const std::optional<panel::UserInfo>& user) {
  return chatStorageKey("crisp_chat_state_", websiteId + "|" + (user ? user->email : ""));
}

std::string salesmartlyCacheKey(const std::string& url,
                                const std::optional<panel::UserInfo>& user) {
  return chatStorageKey("customer_service_cache_",
                        "salesmartly|" + url + "|" + (user ? user->email : "anonymous"));
}

bool isAllowedChatAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  if (scheme != QLatin1String("http")) return false;
  const QString host = url.host().toLower();
  if (host == QLatin1String("localhost")) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

QString originOf(const QUrl& url) {
  return web::originText(url);
}

std::optional<QString> ownSchemeRefusal(const QString& scheme, const OwnSchemeRequest& request,
                                        const QUrl& opened, bool mainFrameOnOpened) {
  const QUrl& url = request.url;
  if (scheme.isEmpty() || !url.isValid() || url.scheme().compare(scheme, Qt::CaseInsensitive) != 0)
    return QStringLiteral("not a %1 address").arg(scheme);
  if (url.toEncoded().size() > kMaxOwnSchemeLinkLength)
    return QStringLiteral("longer than %1 characters").arg(kMaxOwnSchemeLinkLength);
  if (!url.userInfo().isEmpty() || url.port() != -1)
    return QStringLiteral("it carries a user name, a password or a port");
  if (url.host().isEmpty() && url.path().remove(QLatin1Char('/')).isEmpty())
    return QStringLiteral("it names nothing");
  if (request.method.compare(QLatin1String("GET"), Qt::CaseInsensitive) != 0)
    return QStringLiteral("%1 is not answered").arg(request.method.left(16));
  const QString own = originOf(opened);
  if (!mainFrameOnOpened || (!request.navigation && originOf(request.initiator) != own))
    return QStringLiteral("asked by a page other than the chat's own");
  return std::nullopt;
}

async::Future<std::string> readProtected(CredentialStore& store, std::string key) {
  async::Promise<std::string> answer;
  store.read(key, [answer](CredentialStore::ReadResult r) mutable {
    answer.set(r && *r ? **r : std::string());
  });
  return answer.future();
}

async::Future<void> writeProtected(CredentialStore& store, std::string key, std::string value) {
  async::Promise<void> done;
  const auto finish = [done](CredentialStore::WriteResult) mutable { done.set(); };
  if (value.empty()) {
    store.remove(key, finish);
  } else {
    store.write(key, value, finish);
  }
  return done.future();
}

Json chatAttachmentAnswer(const std::optional<QString>& path) {
  if (!path) return Json{{"success", false}};
  const QFileInfo info(*path);
  // Checked before reading: a page cannot make the app load a huge file into memory.
  if (info.size() > kMaxChatAttachmentBytes) {
    return Json{{"success", false},
                {"error", "The file is larger than 20 MB: " + info.fileName().toStdString()}};
  }
  QFile file(*path);
  if (!file.open(QIODevice::ReadOnly)) {
    return Json{{"success", false}, {"error", file.errorString().toStdString()}};
  }
  const QByteArray bytes = file.read(kMaxChatAttachmentBytes + 1);
  if (bytes.size() > kMaxChatAttachmentBytes) {
    return Json{{"success", false},
                {"error", "The file is larger than 20 MB: " + info.fileName().toStdString()}};
  }
  const std::string name = info.fileName().toStdString();
  return Json{{"success", true},
              {"fileName", name},
              {"fileData", bytes.toBase64().toStdString()},
              {"mimeType", chatAttachmentMimeType(name)},
              {"fileSize", bytes.size()}};
}

namespace {

std::string gigabytes(Int bytes) {
  return QString::number(static_cast<double>(bytes) / 1073741824.0, 'f', 2).toStdString() + " GB";
}

std::string money(const std::string& symbol, Int cents) {
  return symbol + QString::number(static_cast<double>(cents) / 100.0, 'f', 2).toStdString();
}

}  // namespace

Json chatwootCustomAttributes(const std::optional<panel::UserInfo>& user,
                              const std::optional<SubscribeInfo>& subscription,
                              const std::string& currencySymbol, Int nowMs) {
  Json a = Json::object();
  if (user) {
    a["platform"] = "Linux";
    if (user->balance > 0) a["balance"] = money(currencySymbol, user->balance);
    if (user->commissionBalance > 0)
      a["commission_balance"] = money(currencySymbol, user->commissionBalance);
  }
  if (subscription) {
    a["plan_name"] = subscription->plan.name;
    std::string expiry;
    if (!subscription->expiredAt) {
      expiry = account::l10nText("noExpired");
    } else {
      const Int at = *subscription->expiredAt;
      // The panel sends seconds; a value above 99,999,999,999 is already milliseconds.
      const Int ms = (at > -99'999'999'999 && at <= 99'999'999'999) ? at * 1000 : at;
      expiry = ms < nowMs ? account::l10nText("expired") + "!"
                          : QDateTime::fromMSecsSinceEpoch(ms)
                                .toString(QStringLiteral("yyyy-MM-dd"))
                                .toStdString();
    }
    a["expired_at"] = expiry;
    a["transfer_enable"] = gigabytes(subscription->transferEnable);
    a["used_traffic"] = gigabytes(subscription->u + subscription->d);
  }
  return a;
}

std::string chatwootCommandScript(const std::optional<panel::UserInfo>& user,
                                  const std::optional<SubscribeInfo>& subscription,
                                  const std::string& currencySymbol, Int nowMs,
                                  const std::string& locale) {
  std::vector<Json> commands;
  if (user && !user->email.empty()) {
    const std::string& email = user->email;
    commands.push_back({{"event", "set-user"},
                        {"identifier", email},
                        {"user", {{"name", email.substr(0, email.find('@'))}, {"email", email}}}});
  }
  commands.push_back({{"event", "set-locale"}, {"locale", locale}});
  const Json attributes = chatwootCustomAttributes(user, subscription, currencySymbol, nowMs);
  if (!attributes.empty())
    commands.push_back({{"event", "set-custom-attributes"}, {"customAttributes", attributes}});
  std::string script;
  for (const Json& c : commands) {
    if (!script.empty()) script += "\n";
    // The whole message is one JSON string literal: no quote in it can end the script.
    const Json text = "chatwoot-widget:" + dumpJson(c);
    script += "window.postMessage(" + dumpJson(text) + ", '*');";
  }
  return script;
}

Json crispSessionData(const std::optional<SubscribeInfo>& subscription,
                      const std::string& appVersion) {
  Json d{{"platform", "Linux"}, {"app_version", appVersion}};
  if (!subscription) return d;
  const SubscribeInfo& s = *subscription;
  d["plan_name"] = s.plan.name;
  d["plan_id"] = std::to_string(s.plan.id);
  if (!s.expiredAt) {
    d["expired_at"] = account::l10nText("noExpired");
  } else {
    const Int at = *s.expiredAt;
    const Int ms = (at > -99'999'999'999 && at <= 99'999'999'999) ? at * 1000 : at;
    d["expired_at"] =
        QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
  }
  d["transfer_enable"] = gigabytes(s.transferEnable);
  d["used_traffic"] = gigabytes(s.u + s.d);
  d["remaining_traffic"] = gigabytes(s.transferEnable - s.u - s.d);
  const double used = s.transferEnable > 0 ? static_cast<double>(s.u + s.d) * 100.0 /
                                                 static_cast<double>(s.transferEnable)
                                           : 0.0;
  d["usage_percentage"] = QString::number(used, 'f', 2).toStdString() + "%";
  if (s.resetDay) d["reset_day"] = std::to_string(*s.resetDay);
  return d;
}

QUrl chatwootWidgetUrl(const std::string& baseUrl, const std::string& websiteToken,
                       const std::string& locale, const std::string& conversationToken) {
  QUrl url(QString::fromStdString(baseUrl + "/widget"));
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("website_token"), QString::fromStdString(websiteToken));
  q.addQueryItem(QStringLiteral("locale"), QString::fromStdString(locale));
  if (!conversationToken.empty())
    q.addQueryItem(QStringLiteral("cw_conversation"), QString::fromStdString(conversationToken));
  url.setQuery(q);
  return url;
}

ChatSettings ChatSettings::read(Preferences* prefs) {
  ChatSettings s;
  if (!prefs) return s;
  s.runtimeForcedAbsent = prefs->getBool(kRuntimeAbsentKey).value_or(false);
  const auto url = prefs->getString(kRuntimeDownloadKey);
  if (url && !url->empty()) s.downloadUrl = QString::fromStdString(*url);
  return s;
}

bool webRuntimeInstalled() {
  const QString fromEnvironment = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (!fromEnvironment.isEmpty()) return QFileInfo(fromEnvironment).isExecutable();
  return QFileInfo(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) +
                   QStringLiteral("/QtWebEngineProcess"))
      .isExecutable();
}

namespace {
std::optional<bool>& runtimeCache() {
  static std::optional<bool> cached;
  return cached;
}
}  // namespace

bool isWebRuntimeAvailable(Preferences* prefs) {
  auto& cached = runtimeCache();
  if (!cached) cached = !ChatSettings::read(prefs).runtimeForcedAbsent && webRuntimeInstalled();
  return *cached;
}

void forgetWebRuntimeCheck() {
  runtimeCache().reset();
}

DeviceQuestion deviceQuestionOver(QWidget* context) {
  QPointer<QWidget> where(context);
  return [where](const QString& origin, const QString& device) -> async::Future<bool> {
    async::Promise<bool> answer;
    if (!where) {
      answer.set(false);
      return answer.future();
    }
    auto asked = controls::showAppModal<bool>(
        where, [origin, device](QWidget* parent, const controls::ModalAnswer<bool>& a) {
          auto* text = new QLabel(origin + QStringLiteral(": ") + device);
          text->setObjectName(QStringLiteral("deviceQuestion"));
          text->setWordWrap(true);
          auto* deny = new QPushButton(account::pageText("cancel"));
          auto* allow = new QPushButton(account::pageText("confirm"));
          QObject::connect(deny, &QPushButton::clicked, [a] { a.close(false); });
          QObject::connect(allow, &QPushButton::clicked, [a] { a.close(true); });
          return controls::makeDialogCard(parent, device, text, {deny, allow});
        });
    asked.then([answer](const async::Future<std::optional<bool>>& f) mutable {
      if (f.failed()) {
        f.ignoreFailure();
        answer.set(false);
        return;
      }
      answer.set(f.get().value_or(false));
    });
    return answer.future();
  };
}

}  // namespace tessik::app::chat
