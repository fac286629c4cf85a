#include <QPointer>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/chat/chat_pages.h"
#include "l10n/message_loader.h"

namespace tessik::app::chat {

namespace {

constexpr const char* kDefaultEmbedHost = "https://go.crisp.chat";
constexpr const char* kDefaultClientHost = "https://client.crisp.chat";

QString literal(const std::string& text) {
  return QString::fromStdString(dumpJson(Json(text)));
}

QString crispSetupBody(const std::string& clientHost, const std::string& websiteId,
                       const std::string& nickname, const std::string& email,
                       const Json& sessionData, const Json& state) {
  return storageCollectScript(QStringLiteral("crisp"), true) +
         QStringLiteral(R"(
var bridge = window.tessikBridge;
var state = %5;
window.CRISP_RUNTIME_CONFIG = {lock_maximized: true, cross_origin_cookies: true};
if (!window.crispInitialized) {
  if (typeof state.crispTokenId === 'string' && state.crispTokenId) window.CRISP_TOKEN_ID = state.crispTokenId;
  var restore = function (store, entries) {
    if (!entries || typeof entries !== 'object') return;
    Object.keys(entries).forEach(function (k) {
      if (k.toLowerCase().indexOf(marker) >= 0 && typeof entries[k] === 'string') {
        try { store.setItem(k, entries[k]); } catch (e) {}
      }
    });
  };
  try { restore(window.localStorage, state.localStorage); } catch (e) {}
  try { restore(window.sessionStorage, state.sessionStorage); } catch (e) {}
}
window.$crisp = window.$crisp || [];
window.CRISP_WEBSITE_ID = %2;
var loadedClient = await new Promise(function (resolve) {
  var script = document.createElement('script');
  script.src = %1 + '/l.js';
  script.async = true;
  script.onload = function () { resolve(true); };
  script.onerror = function () { resolve(false); };
  (document.head || document.documentElement).appendChild(script);
});
if (!loadedClient) throw new Error('Crisp initialization failed');
var email = %4, nickname = %3, session = %6;
if (email) window.$crisp.push(['set', 'user:email', [email]]);
if (nickname) window.$crisp.push(['set', 'user:nickname', [nickname]]);
window.$crisp.push(['set', 'session:data', [Object.keys(session).map(function (k) { return [k, session[k]]; })]]);
function persist() {
  try { if (bridge) bridge.callHandler('persistChatState', collect()); } catch (e) {}
}
window._crispCollect = collect;
window.$crisp.push(['on', 'message:received', function (message) {
  if (message && message.content) {
    if (bridge) bridge.callHandler('onAgentMessage', String(message.content));
    persist();
  }
}]);
setInterval(persist, 10000);
document.addEventListener('visibilitychange', function () { if (document.hidden) persist(); });
window.addEventListener('beforeunload', persist);
)")
             .arg(literal(clientHost), literal(websiteId), literal(nickname), literal(email),
                  QString::fromStdString(dumpJson(state)),
                  QString::fromStdString(dumpJson(sessionData))) +
         uploadInterceptorScript(QStringLiteral("[Crisp] File selection error:")) +
         QStringLiteral(R"(
window.crispInitialized = true;
if (bridge) bridge.callHandler('onLoad');
persist();
setTimeout(installInterceptor, 1000);
return true;
)");
}

}  // namespace

CrispChatPage::CrispChatPage(ChatServices services, std::string websiteId,
                             std::optional<panel::UserInfo> user,
                             std::optional<SubscribeInfo> subscription, std::string appVersion,
                             QWidget* parent)
    : ChatHostPage(std::move(services), parent),
      websiteId_(std::move(websiteId)),
      user_(std::move(user)),
      sessionData_(crispSessionData(subscription, appVersion)) {
  setStorageKey(crispChatStateKey(websiteId_, user_));
  begin();
}

CrispChatPage::~CrispChatPage() {
  storeLastSnapshot(storageCollectScript(QStringLiteral("crisp"), true),
                    {"UploadInfo", "onLoad", "onAgentMessage", "persistChatState", "selectFile"});
}

void CrispChatPage::startChat() {
  account::runDetached(startFlow());
}

async::Future<void> CrispChatPage::startFlow() {
  auto alive = alive_;
  if (websiteId_.empty()) {
    failed(account::pageText("loadingFailed") + QStringLiteral(": ") +
           account::pageText("noFoundSubscription"));
    co_return;
  }
  const std::string embed =
      s_.preferences ? s_.preferences->getString(kEmbedHostKey).value_or(kDefaultEmbedHost)
                     : kDefaultEmbedHost;
  if (refusedAddress(embed)) co_return;
  std::string stored;
  if (s_.secrets) stored = co_await readProtected(*s_.secrets, storageKey());
  if (!*alive) co_return;
  const auto parsed = parseJson(stored);
  state_ = parsed && parsed->is_object() ? std::optional<Json>(*parsed) : std::nullopt;
  buildView();
}

void CrispChatPage::buildView() {
  const std::string embed =
      s_.preferences ? s_.preferences->getString(kEmbedHostKey).value_or(kDefaultEmbedHost)
                     : kDefaultEmbedHost;
  ChatWebView::Options o;
  o.service = QStringLiteral("crisp");
  QUrl start(QString::fromStdString(embed + "/chat/embed/"));
  start.setQuery(QStringLiteral("website_id=") + QString::fromStdString(websiteId_));
  o.start = start;
  o.consolePrefix = QStringLiteral("🌐 WebView Console [%1]: ");
  o.askDevice = s_.askDevice;
  o.storageRoot = s_.webStorageRoot;
  o.ownScheme = QStringLiteral("crisp");
  auto* view = new ChatWebView(o);
  view->addDocumentScript(QStringLiteral("crispRequestPatch"),
                          requestPatchScript(QStringLiteral("_crispXhrPatched")));
  auto alive = alive_;
  ChatBridge* bridge = view->bridge();
  const auto answer = [](Json value) {
    async::Promise<Json> done;
    done.set(std::move(value));
    return done.future();
  };
  const std::string email = user_ ? user_->email : "";
  const std::string nickname = user_ ? user_->email : account::l10nText("user");
  bridge->setHandler(QStringLiteral("UploadInfo"), [=, this](const Json&) {
    return answer(Json(dumpJson(Json{{"webid", websiteId_},
                                     {"name", nickname},
                                     {"email", email},
                                     {"session_data", sessionData_}})));
  });
  bridge->setHandler(QStringLiteral("onLoad"), [this, alive, answer](const Json&) {
    if (*alive) loaded();
    return answer(true);
  });
  bridge->setHandler(QStringLiteral("onAgentMessage"),
                     [answer](const Json&) { return answer(true); });
  bridge->setHandler(QStringLiteral("persistChatState"), persistHandler());
  bridge->setHandler(QStringLiteral("selectFile"), [this](const Json&) {
    return pickAttachment(QStringLiteral("文件选择错误: "));
  });
  countLoadFailures(view, [this] { account::runDetached(onLoadStopped()); });
  setWebView(view);
  view->open();
}

async::Future<void> CrispChatPage::onLoadStopped() {
  auto alive = alive_;
  ChatWebView* view = webView();
  if (!view) co_return;
  const Json set = co_await view->evaluate(QStringLiteral("window.crispInitialized === true"));
  if (!*alive) co_return;
  if (set == Json(true)) {
    // The set-up runs once per document.
    loaded();
    co_return;
  }
  const std::string client =
      s_.preferences ? s_.preferences->getString(kClientHostKey).value_or(kDefaultClientHost)
                     : kDefaultClientHost;
  const std::string nickname = user_ && !user_->email.empty() ? user_->email
                               : user_                        ? std::string()
                                                              : account::l10nText("user");
  std::exception_ptr failure;
  try {
    auto running =
        view->evaluateAsync(crispSetupBody(client, websiteId_, nickname, user_ ? user_->email : "",
                                           sessionData_, state_.value_or(Json::object())));
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive || !failure) co_return;
  QString text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = QString::fromUtf8(e.what());
  }
  failCounted(QStringLiteral("加载失败: ") + text);
}

}  // namespace tessik::app::chat
