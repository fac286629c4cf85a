#include <QPointer>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/chat/chat_pages.h"

namespace tessik::app::chat {

namespace {

// Installed once per document over the chat's early stand-in: the chat's first "loaded"
// event hands its token to the app and, 200 ms later, posts the user's commands.
QString chatwootBridgeScript(const std::string& commands) {
  return QStringLiteral(R"((function () {
if (window._chatwootBridgeInstalled) return true;
window._chatwootBridgeInstalled = true;
var served = false;
var commands = %1;
window.ReactNativeWebView = {
  postMessage: function (data) {
    var text = typeof data === 'string' ? data : JSON.stringify(data);
    if (text.indexOf('chatwoot-widget:') === 0) text = text.substring(16);
    var message;
    try { message = JSON.parse(text); } catch (e) { return; }
    if (!message || message.event !== 'loaded' || served) return;
    served = true;
    var token = message.config && message.config.authToken;
    if (token && window.tessikBridge) window.tessikBridge.callHandler('persistConversationToken', token);
    setTimeout(function () {
      try { (0, eval)(commands); } catch (e) { console.log('[Chatwoot] user script error:', e && e.message); }
    }, 200);
  }
};
return true;
})())")
      .arg(QString::fromStdString(dumpJson(Json(commands))));
}

// At document creation: the chat starts in its embedded mode, its early calls harmless.
constexpr const char* kEarlyBridge =
    "if (!window.ReactNativeWebView) window.ReactNativeWebView = { postMessage: function () {} };";

}  // namespace

ChatwootChatPage::ChatwootChatPage(ChatServices services, std::string baseUrl,
                                   std::string websiteToken, std::optional<panel::UserInfo> user,
                                   std::optional<SubscribeInfo> subscription, QWidget* parent)
    : ChatHostPage(std::move(services), parent),
      base_(std::move(baseUrl)),
      token_(std::move(websiteToken)),
      user_(std::move(user)),
      subscription_(std::move(subscription)) {
  setStorageKey(chatwootConversationKey(base_, token_, user_));
  begin();
}

ChatwootChatPage::~ChatwootChatPage() {
  if (reloadTimer_) s_.timers->cancel(reloadTimer_);
}

void ChatwootChatPage::startChat() {
  reloads_ = 0;
  if (reloadTimer_) s_.timers->cancel(reloadTimer_);
  reloadTimer_ = 0;
  account::runDetached(startFlow());
}

async::Future<void> ChatwootChatPage::startFlow() {
  auto alive = alive_;
  if (refusedAddress(base_)) co_return;
  // Not in a conditional expression: the compiler mishandles a co_await there.
  std::string stored;
  if (s_.secrets) stored = co_await readProtected(*s_.secrets, storageKey());
  if (!*alive) co_return;
  ChatWebView::Options o;
  o.service = QStringLiteral("chatwoot");
  o.start = chatwootWidgetUrl(base_, token_, currentChatLocale(), stored);
  o.consolePrefix = QStringLiteral("Chatwoot: ");
  o.askDevice = s_.askDevice;
  o.storageRoot = s_.webStorageRoot;
  auto* view = new ChatWebView(o);
  view->addDocumentScript(QStringLiteral("chatwootEarly"), QString::fromLatin1(kEarlyBridge));
  view->bridge()->setHandler(
      QStringLiteral("persistConversationToken"), [this, alive](const Json& args) {
        async::Promise<Json> done;
        const std::string token =
            !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
        if (*alive && !token.empty() && s_.secrets) {
          writeProtected(*s_.secrets, storageKey(), token)
              .then([done](const async::Future<void>&) mutable { done.set(Json(true)); });
        } else {
          done.set(Json(false));
        }
        return done.future();
      });
  view->onLoading([this](const ChatWebView::LoadEvent& event) {
    // Only the main frame reports here: a sub-frame's failure never counts.
    if (event.status == ChatWebView::LoadEvent::Status::failed) {
      onLoadFailed(event.errorText);
    } else if (event.status == ChatWebView::LoadEvent::Status::succeeded) {
      account::runDetached(onLoadSucceeded());
    }
  });
  setWebView(view);
  view->open();
}

void ChatwootChatPage::onLoadFailed(const QString& description) {
  if (reloads_ < 3) {
    const int wait = (reloads_ + 1) * 2000;
    ++reloads_;
    QPointer<ChatWebView> view(webView());
    reloadTimer_ = s_.timers->start(wait, [this, view] {
      reloadTimer_ = 0;
      if (view) view->open();
    });
    return;
  }
  failed(QString::fromStdString(account::l10nText("loadingFailed")) + QStringLiteral(": ") +
         description);
}

async::Future<void> ChatwootChatPage::onLoadSucceeded() {
  auto alive = alive_;
  ChatWebView* view = webView();
  if (!view) co_return;
  const std::string commands = chatwootCommandScript(
      user_, subscription_, s_.currencySymbol, s_.nowMs ? s_.nowMs() : 0, currentChatLocale());
  const Json installed = co_await view->evaluate(chatwootBridgeScript(commands));
  if (!*alive) co_return;
  if (installed != Json(true)) qCDebug(tessikChatConsole) << "Chatwoot 桥注入失败: no answer";
  loaded();
}

}  // namespace tessik::app::chat
