#include "account/chat/chat_web_view.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "account/chat/chat_common.h"
#include "ui/link_launcher.h"
#include "web/web_engine.h"

Q_LOGGING_CATEGORY(tessikChatConsole, "tessik.chat.console")

namespace tessik::app::chat {

namespace {

// The page's way to the handlers: `window.tessikBridge.callHandler(name, ...args)` answers a
// promise; calls made before the channel is up wait for it.
QString bridgeShim() {
  QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel;
  if (channelScript.open(QIODevice::ReadOnly)) channel = QString::fromUtf8(channelScript.readAll());
  return QStringLiteral(
             "(function () {\n"
             "if (window.tessikBridge) return;\n") +
         channel + QStringLiteral(R"(
var pending = {}, next = 1, waiting = [], bridge = null;
if (typeof qt !== 'undefined' && qt.webChannelTransport) {
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.tessik;
    bridge.answered.connect(function (id, result) {
      var done = pending[id];
      delete pending[id];
      if (done) { try { done(JSON.parse(result)); } catch (e) { done(null); } }
    });
    waiting.forEach(function (go) { go(); });
    waiting = [];
  });
}
window.tessikBridge = {
  callHandler: function (name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve) {
      var go = function () {
        var id = next++;
        pending[id] = resolve;
        bridge.call(String(name), JSON.stringify(args), id);
      };
      if (bridge) go(); else waiting.push(go);
    });
  }
};
})();)");
}

class ChatPage : public QWebEnginePage {
 public:
  ChatPage(QWebEngineProfile* profile, ChatWebView* view, QString consolePrefix,
           QStringList* console)
      : QWebEnginePage(profile, view),
        view_(view),
        prefix_(std::move(consolePrefix)),
        console_(console) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (!isMainFrame || type == NavigationTypeReload) return true;
    const QString opened = originOf(view_->start());
    if (originOf(url) == opened || url.scheme() == QLatin1String("about") ||
        url.scheme() == QLatin1String("data")) {
      return true;
    }
    // The chat's own address opens here; a link that leads away opens in the browser.
    if (type == NavigationTypeLinkClicked || type == NavigationTypeRedirect ||
        type == NavigationTypeOther || type == NavigationTypeFormSubmitted) {
      ui::LinkLauncher::instance().open(url);
    }
    return false;
  }
  QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override {
    qCDebug(tessikChatConsole).noquote() << prefix_ + QStringLiteral("native file chooser refused");
    return {};
  }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                const QString&) override {
    console_->push_back(message);
    // A prefix may name the message's level ("[%1]").
    const QString prefix =
        prefix_.contains(QLatin1String("%1"))
            ? prefix_.arg(level == InfoMessageLevel      ? QStringLiteral("info")
                          : level == WarningMessageLevel ? QStringLiteral("warning")
                                                         : QStringLiteral("error"))
            : prefix_;
    qCDebug(tessikChatConsole).noquote() << prefix + message;
  }
  QWebEnginePage* createWindow(WebWindowType) override {
    // A new window is a link that leaves the chat: the browser takes it.
    return nullptr;
  }

 private:
  ChatWebView* view_;
  QString prefix_;
  QStringList* console_;
};

QWebEngineProfile* profileFor(const QString& service, const QString& storageRoot) {
  static std::map<QString, QWebEngineProfile*> profiles;
  const QString base = storageRoot.isEmpty()
                           ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                                 QStringLiteral("/chat")
                           : storageRoot;
  const QString root = base + QLatin1Char('/') + service;
  auto& profile = profiles[root];
  if (!profile) {
    // One name per folder: the engine keeps a profile's storage by its name.
    const QString name =
        QStringLiteral("chat-") + service + QLatin1Char('-') + QString::number(qHash(root), 16);
    profile = new QWebEngineProfile(name);
    profile->setPersistentStoragePath(root + QStringLiteral("/storage"));
    profile->setCachePath(root + QStringLiteral("/cache"));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  }
  return profile;
}

}  // namespace

ChatBridge::ChatBridge(std::function<bool()> senderAllowed, QObject* parent)
    : QObject(parent), senderAllowed_(std::move(senderAllowed)) {}

void ChatBridge::setHandler(const QString& name, Handler handler) {
  handlers_[name] = std::move(handler);
}

void ChatBridge::call(const QString& name, const QString& argsJson, int callId) {
  const auto it = handlers_.find(name);
  // A page that left the opened origin gets nothing and stores nothing.
  if (it == handlers_.end() || !senderAllowed_()) {
    if (it != handlers_.end()) ++refused_;
    emit answered(callId, QStringLiteral("null"));
    return;
  }
  Json args = parseJson(argsJson.toStdString()).value_or(Json::array());
  if (!args.is_array()) args = Json::array();
  QPointer<ChatBridge> self(this);
  it->second(args).then([self, callId](const async::Future<Json>& f) {
    if (!self) {
      if (f.failed()) f.ignoreFailure();
      return;
    }
    if (f.failed()) {
      f.ignoreFailure();
      emit self->answered(callId, QStringLiteral("null"));
      return;
    }
    emit self->answered(callId, QString::fromStdString(dumpJson(f.get())));
  });
}

ChatWebView::ChatWebView(Options options, QWidget* parent)
    : QWebEngineView(parent), o_(std::move(options)) {
  web::ensureWebEngineReady();
  setObjectName(QStringLiteral("chatWebView"));
  auto* page =
      new ChatPage(profileFor(o_.service, o_.storageRoot), this, o_.consolePrefix, &console_);
  setPage(page);
  bridge_ = new ChatBridge([this] { return onOpenedOrigin(); }, this);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("tessik"), bridge_);
  page->setWebChannel(channel);
  QWebEngineScript shim;
  shim.setName(QStringLiteral("tessikBridge"));
  shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
  shim.setWorldId(QWebEngineScript::MainWorld);
  shim.setRunsOnSubFrames(false);
  shim.setSourceCode(bridgeShim());
  page->scripts().insert(shim);
  bridge_->setHandler(QStringLiteral("__asyncAnswer"), [this](const Json& args) {
    async::Promise<Json> done;
    done.set(nullptr);
    if (args.size() < 2 || !args[0].is_number_integer()) return done.future();
    auto it = pendingAsync_.find(args[0].get<int>());
    if (it == pendingAsync_.end()) return done.future();
    auto p = it->second;
    pendingAsync_.erase(it);
    const Json& r = args[1];
    if (r.is_object() && r.value("ok", false)) {
      p.set(r.contains("value") ? r["value"] : Json());
    } else {
      const std::string error = r.is_object() ? r.value("error", "") : "";
      p.fail(std::make_exception_ptr(std::runtime_error(error)));
    }
    return done.future();
  });
  connect(page, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            answerPermission(origin, feature);
          });
}

ChatWebView::~ChatWebView() {
  *alive_ = false;
}

bool ChatWebView::onOpenedOrigin() const {
  return originOf(page()->url()) == originOf(o_.start);
}

async::Future<Json> ChatWebView::evaluateAsync(const QString& body) {
  const int id = ++nextAsync_;
  auto& promise = pendingAsync_[id];
  auto future = promise.future();
  const QString script = QStringLiteral(R"((function () {
  var answer = function (result) {
    if (window.tessikBridge) window.tessikBridge.callHandler('__asyncAnswer', %1, result);
  };
  (async function () {
%2
  })().then(function (value) { answer({ok: true, value: value === undefined ? null : value}); },
            function (e) { answer({ok: false, error: String((e && e.message) || e)}); });
  return true;
})())")
                             .arg(id)
                             .arg(body);
  auto alive = alive_;
  page()->runJavaScript(script, [this, alive, id](const QVariant& started) {
    // A page that could not even start the function answers now.
    if (!*alive || started.toBool()) return;
    auto it = pendingAsync_.find(id);
    if (it == pendingAsync_.end()) return;
    auto p = it->second;
    pendingAsync_.erase(it);
    p.fail(std::make_exception_ptr(std::runtime_error("the page did not run the script")));
  });
  return future;
}

void ChatWebView::open() {
  load(o_.start);
}

async::Future<Json> ChatWebView::evaluate(const QString& script) {
  async::Promise<Json> answer;
  page()->runJavaScript(script, [answer](const QVariant& v) mutable {
    answer.set(parseJson(QJsonDocument::fromVariant(QVariantList{v})
                             .toJson(QJsonDocument::Compact)
                             .toStdString())
                   .value_or(Json::array({nullptr}))[0]);
  });
  return answer.future();
}

void ChatWebView::answerPermission(const QUrl& origin, QWebEnginePage::Feature feature) {
  const web::WebFeature kind = web::webFeatureOf(feature);
  const bool ownOrigin = originOf(origin) == originOf(o_.start) && onOpenedOrigin();
  const auto answer = [this, origin, feature](bool granted) {
    answers_.push_back({originOf(origin), feature, granted});
    page()->setFeaturePermission(
        origin, feature,
        granted ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
  };
  if (kind == web::WebFeature::notifications || kind == web::WebFeature::clipboard) {
    answer(ownOrigin);
    return;
  }
  const bool camera = feature == QWebEnginePage::MediaVideoCapture;
  const bool microphone = feature == QWebEnginePage::MediaAudioCapture;
  const bool both = feature == QWebEnginePage::MediaAudioVideoCapture;
  if (!ownOrigin || !(camera || microphone || both) || !o_.askDevice) {
    answer(false);
    return;
  }
  // The catalogues have no words for the devices yet: the engine's own names.
  const QString device = both     ? QStringLiteral("camera + microphone")
                         : camera ? QStringLiteral("camera")
                                  : QStringLiteral("microphone");
  auto alive = alive_;
  o_.askDevice(originOf(origin), device).then([alive, answer](const async::Future<bool>& f) {
    const bool yes = !f.failed() && f.get();
    if (f.failed()) f.ignoreFailure();
    if (*alive) answer(yes);
  });
}

}  // namespace tessik::app::chat
