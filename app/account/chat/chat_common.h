#pragma once

// What the three support chats share outside their web views: the chat locale, the stored
// conversation keys and their protected values, the rule for the addresses a chat may open,
// the attachment answer of the native picker, the Chatwoot attributes and commands, and the
// web runtime check with the address of its download page.
//
// Threads: the event loop's thread.

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

#include "core/async.h"
#include "model/credential_store.h"
#include "model/json.h"
#include "model/panel_records.h"
#include "model/preferences.h"
#include "model/timers.h"
#include "panel/panel_replies.h"

class QWidget;

namespace tessik::app::chat {

// From the formatting locale's name ("zh-TW", "zh_HK", "pt_BR"; empty: "en").
std::string chatServiceLocale(const std::string& localeName);
// The app's current language as the chats name it.
std::string currentChatLocale();

// By the text after the last "." of the name (the whole name without one), lower-cased.
std::string chatAttachmentMimeType(const std::string& fileName);

// "<prefix>" + URL-safe Base64 with "=" of the UTF-8 text.
std::string chatStorageKey(const std::string& prefix, const std::string& text);
// base|token|e-mail, "anonymous" without a user or with an empty e-mail.
std::string chatwootConversationKey(const std::string& baseUrl, const std::string& websiteToken,
                                    const std::optional<panel::UserInfo>& user);
// webid|e-mail, an empty e-mail kept.
std::string crispChatStateKey(const std::string& websiteId,
                              const std::optional<panel::UserInfo>& user);
// "salesmartly|" + url + "|" + e-mail, "anonymous" only without a user record.
std::string salesmartlyCacheKey(const std::string& url, const std::optional<panel::UserInfo>& user);

// A chat address may carry the user's token, e-mail and balances: https only, http only to a
// loopback host.
bool isAllowedChatAddress(const QUrl& url);
// The origin (scheme, host, port) of an address, for the sender checks.
QString originOf(const QUrl& url);

// A request of the chat's page for an address of the chat's own scheme ("crisp" on the Crisp
// page), as its web view reports it: a link or frame that navigates, or a resource the page
// asks for (with the origin of the document that asked).
struct OwnSchemeRequest {
  QUrl url;
  QString method = QStringLiteral("GET");
  QUrl initiator;
  bool navigation = false;
};
// Nothing is served under the scheme and nothing under it leaves the app: an address of the
// expected form is kept in the chat (a navigation leaves the page where it is, a resource is
// answered empty). Why the request is refused instead, none for the expected form: an address
// of `scheme` naming a host or a path, without user name, password or port, at most
// `kMaxOwnSchemeLinkLength` characters, asked with GET by the chat's own page (the main frame
// on `opened`'s origin, and for a resource the document that asked on it as well).
inline constexpr int kMaxOwnSchemeLinkLength = 2048;
std::optional<QString> ownSchemeRefusal(const QString& scheme, const OwnSchemeRequest& request,
                                        const QUrl& opened, bool mainFrameOnOpened);

// Protected values of the chats in the credential store: a missing or unreadable one reads
// as empty; writing the empty text removes it. Failures are silent.
async::Future<std::string> readProtected(CredentialStore& store, std::string key);
async::Future<void> writeProtected(CredentialStore& store, std::string key, std::string value);

// The attachment answer for a picked file (none: nothing picked): "success", "fileName",
// "fileData" (standard Base64), "mimeType", "fileSize"; a file above the limit or one that
// cannot be read gives "success" false with "error", unread.
inline constexpr qint64 kMaxChatAttachmentBytes = 20LL * 1024 * 1024;
Json chatAttachmentAnswer(const std::optional<QString>& path);

// The attributes the Chatwoot agent sees, in their order ("platform" "Linux", as the update
// check sends); empty without a user and a subscription.
Json chatwootCustomAttributes(const std::optional<panel::UserInfo>& user,
                              const std::optional<SubscribeInfo>& subscription,
                              const std::string& currencySymbol, Int nowMs);
// The commands posted to the chat, one statement a line, each text a JSON string literal.
std::string chatwootCommandScript(const std::optional<panel::UserInfo>& user,
                                  const std::optional<SubscribeInfo>& subscription,
                                  const std::string& currencySymbol, Int nowMs,
                                  const std::string& locale);
// The plan as the Crisp agent sees it, texts in their order ("platform" "Linux"); a past
// expiry keeps its date.
Json crispSessionData(const std::optional<SubscribeInfo>& subscription,
                      const std::string& appVersion);
// base + "/widget?website_token=&locale=[&cw_conversation=]".
QUrl chatwootWidgetUrl(const std::string& baseUrl, const std::string& websiteToken,
                       const std::string& locale, const std::string& conversationToken);

// The web runtime: present when the engine's helper process is installed, unless the setting
// says it is absent. The answer is kept for the process until `forgetWebRuntimeCheck`.
struct ChatSettings {
  static constexpr const char* kRuntimeAbsentKey = "chat_web_runtime_absent";
  static constexpr const char* kRuntimeDownloadKey = "chat_web_runtime_download_url";
  static constexpr const char* kDefaultDownloadUrl =
      "https://developer.microsoft.com/zh-cn/microsoft-edge/webview2/";
  bool runtimeForcedAbsent = false;
  QString downloadUrl = QString::fromLatin1(kDefaultDownloadUrl);
  static ChatSettings read(Preferences* prefs);
};
bool webRuntimeInstalled();
bool isWebRuntimeAvailable(Preferences* prefs);
void forgetWebRuntimeCheck();

// Asks the user whether the page at the origin may use the device ("camera", "microphone").
using DeviceQuestion =
    std::function<async::Future<bool>(const QString& origin, const QString& device)>;
// The dialog over `context`'s window naming the origin and the device.
DeviceQuestion deviceQuestionOver(QWidget* context);

struct ChatServices {
  Preferences* preferences = nullptr;
  CredentialStore* secrets = nullptr;
  std::shared_ptr<Timers> timers;
  std::string currencySymbol = "¥";
  std::function<Int()> nowMs;
  // The camera and microphone question; none: both denied.
  DeviceQuestion askDevice;
  // The native picker of one attachment (jpg, jpeg, png, gif, webp, bmp, pdf); none when the
  // user cancelled. None: the platform's dialog.
  std::function<async::Future<std::optional<QString>>()> pickFile;
  // Where the chats' web profiles keep their storage; none: the app's data folder.
  QString webStorageRoot;
};

}  // namespace tessik::app::chat
