#include "account/chat/chat_web_view.h"

#include <QGridLayout>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QWindow>
#include <utility>

#include "account/chat/chat_common.h"
#include "ui/link_launcher.h"

Q_LOGGING_CATEGORY(tessikChatConsole, "tessik.chat.console")

namespace tessik::app::chat {

namespace {

std::string hostString(const Json& m, const char* key) {
  return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}

QString hostText(const Json& m, const char* key) {
  return QString::fromStdString(hostString(m, key));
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
    : QWidget(parent), o_(std::move(options)) {
  setObjectName(QStringLiteral("chatWebView"));
  if (o_.storageRoot.isEmpty())
    o_.storageRoot =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/chat");
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  bridge_ = new ChatBridge([this] { return onOpenedOrigin(); }, this);
  QObject::connect(bridge_, &ChatBridge::answered, this, [this](int callId, const QString& result) {
    if (host_)
      host_->send(
          {{"t", "answer"}, {"view", id_}, {"call", callId}, {"result", result.toStdString()}});
  });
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
  host_ = web::WebHost::acquire();
  id_ = host_->attach(this);
}

ChatWebView::~ChatWebView() {
  *alive_ = false;
  if (container_) container_->hide();
  if (host_) {
    if (created_) host_->send({{"t", "close"}, {"view", id_}});
    host_->detach(id_);
  }
  answerPending(QStringLiteral("the page is gone"));
}

void ChatWebView::answerPending(const QString& reason) {
  // Taken out first: an answer may start the next call.
  auto evals = std::exchange(pendingEval_, {});
  auto asyncs = std::exchange(pendingAsync_, {});
  auto grabs = std::exchange(pendingGrab_, {});
  for (auto& [id, p] : evals) p.set(Json());
  for (auto& [id, p] : asyncs)
    p.fail(std::make_exception_ptr(std::runtime_error(reason.toStdString())));
  for (auto& [id, p] : grabs) p.set(QImage());
}

void ChatWebView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A shown window follows its container; one drawn apart (offscreen) is told the size.
  if (host_ && created_ && !container_)
    host_->send({{"t", "resize"},
                 {"view", id_},
                 {"width", event->size().width()},
                 {"height", event->size().height()}});
}

async::Future<QImage> ChatWebView::grabPage() {
  const int id = ++nextEval_;
  auto& promise = pendingGrab_[id];
  auto future = promise.future();
  if (!*alive_ || !host_ || host_->lost() || !created_) {
    pendingGrab_.erase(id);
    async::Promise<QImage> none;
    none.set(QImage());
    return none.future();
  }
  host_->send({{"t", "grab"}, {"view", id_}, {"id", id}});
  return future;
}

void ChatWebView::addDocumentScript(const QString& name, const QString& source) {
  scripts_.push_back({{"name", name.toStdString()}, {"source", source.toStdString()}});
}

void ChatWebView::onLoading(std::function<void(const LoadEvent&)> listener) {
  loadListeners_.push_back(std::move(listener));
}

void ChatWebView::onHostLost(std::function<void(const QString&)> listener) {
  lostListeners_.push_back(std::move(listener));
}

bool ChatWebView::onOpenedOrigin() const {
  return originOf(url_) == originOf(o_.start);
}

void ChatWebView::open() {
  if (!host_) return;
  if (!created_) {
    created_ = true;
    host_->send({{"t", "create"},
                 {"view", id_},
                 {"service", o_.service.toStdString()},
                 {"storage", o_.storageRoot.toStdString()},
                 {"userAgent", o_.userAgent.toStdString()},
                 {"schemes", o_.ownScheme.isEmpty() ? Json::array()
                                                    : Json::array({o_.ownScheme.toStdString()})},
                 {"start", o_.start.toString().toStdString()},
                 {"scripts", scripts_},
                 {"width", std::max(width(), 100)},
                 {"height", std::max(height(), 100)}});
  }
  host_->send({{"t", "load"}, {"view", id_}, {"url", o_.start.toString().toStdString()}});
}

async::Future<Json> ChatWebView::evaluate(const QString& script) {
  const int id = ++nextEval_;
  auto& promise = pendingEval_[id];
  auto future = promise.future();
  // A view on its way out (an answer it gave may ask again) or without a host answers none.
  if (!*alive_ || !host_ || host_->lost()) {
    pendingEval_.erase(id);
    async::Promise<Json> none;
    none.set(Json());
    return none.future();
  }
  host_->send({{"t", "eval"}, {"view", id_}, {"id", id}, {"script", script.toStdString()}});
  return future;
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
  evaluate(script).then([this, alive, id](const async::Future<Json>& started) {
    // A page that could not even start the function answers now.
    if (!*alive || (!started.failed() && started.get() == Json(true))) return;
    if (started.failed()) started.ignoreFailure();
    auto it = pendingAsync_.find(id);
    if (it == pendingAsync_.end()) return;
    auto p = it->second;
    pendingAsync_.erase(it);
    p.fail(std::make_exception_ptr(std::runtime_error("the page did not run the script")));
  });
  return future;
}

void ChatWebView::hostMessage(const web::HostMessage& m) {
  const std::string type = hostString(m, "t");
  if (type == "evalResult") {
    auto it = pendingEval_.find(m.value("id", 0));
    if (it == pendingEval_.end()) return;
    auto p = it->second;
    pendingEval_.erase(it);
    p.set(m.contains("value") ? Json(m["value"]) : Json());
  } else if (type == "grabbed") {
    auto it = pendingGrab_.find(m.value("id", 0));
    if (it == pendingGrab_.end()) return;
    auto p = it->second;
    pendingGrab_.erase(it);
    p.set(QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(hostString(m, "png"))),
                           "PNG"));
  } else if (type == "call") {
    // The sender check reads where the page was when it called.
    url_ = QUrl(hostText(m, "url"));
    bridge_->call(hostText(m, "name"), hostText(m, "args"), m.value("call", 0));
  } else if (type == "url") {
    url_ = QUrl(hostText(m, "url"));
  } else if (type == "loading") {
    const std::string status = hostString(m, "status");
    LoadEvent event;
    event.status = status == "succeeded" ? LoadEvent::Status::succeeded
                   : status == "failed"  ? LoadEvent::Status::failed
                   : status == "stopped" ? LoadEvent::Status::stopped
                                         : LoadEvent::Status::started;
    event.errorType = hostText(m, "errorType");
    event.errorText = hostText(m, "error");
    auto alive = alive_;
    const auto listeners = loadListeners_;
    for (const auto& listener : listeners) {
      if (!*alive) return;
      listener(event);
    }
  } else if (type == "console") {
    console(hostText(m, "level"), hostText(m, "message"));
  } else if (type == "permission") {
    answerPermission(QUrl(hostText(m, "origin")), hostText(m, "kind"), m.value("code", -1));
  } else if (type == "external") {
    // A link that leaves the chat: the browser takes it.
    ui::LinkLauncher::instance().open(QUrl(hostText(m, "url")));
  } else if (type == "window") {
    embed(m.value("wid", qulonglong{0}));
  } else if (type == "scheme") {
    answerOwnScheme(m);
  }
}

void ChatWebView::hostLost(const QString& reason) {
  answerPending(reason);
  if (container_) container_->hide();
  auto alive = alive_;
  const auto listeners = lostListeners_;
  for (const auto& listener : listeners) {
    if (!*alive) return;
    listener(reason);
  }
}

void ChatWebView::embed(qulonglong windowId) {
  // The host's window shows here on a real display; elsewhere (offscreen) it draws alone.
  if (container_ || !windowId || !web::displayEmbedsForeignWindows()) return;
  QWindow* window = QWindow::fromWinId(static_cast<WId>(windowId));
  if (!window) return;
  container_ = QWidget::createWindowContainer(window, this);
  container_->setObjectName(QStringLiteral("chatWebWindow"));
  static_cast<QGridLayout*>(layout())->addWidget(container_, 0, 0);
  host_->send({{"t", "embedded"}, {"view", id_}});
}

void ChatWebView::console(const QString& level, const QString& message) {
  // The host's own notes ("native") are not the page's lines.
  if (level != QLatin1String("native")) console_.push_back(message);
  // A prefix may name the message's level ("[%1]").
  const QString prefix =
      o_.consolePrefix.contains(QLatin1String("%1"))
          ? o_.consolePrefix.arg(level == QLatin1String("native") ? QStringLiteral("info") : level)
          : o_.consolePrefix;
  qCDebug(tessikChatConsole).noquote() << prefix + message;
}

void ChatWebView::answerOwnScheme(const web::HostMessage& m) {
  OwnSchemeRequest request;
  request.url = QUrl(hostText(m, "url"), QUrl::StrictMode);
  request.method = hostText(m, "method");
  request.initiator = QUrl(hostText(m, "initiator"));
  request.navigation = m.value("navigation", false);
  const auto refusal = ownSchemeRefusal(o_.ownScheme, request, o_.start, onOpenedOrigin());
  const QString shown = request.url.isValid()
                            ? request.url.toDisplayString(QUrl::RemoveUserInfo).left(200)
                            : hostText(m, "url").left(200);
  schemeAnswers_.push_back({shown, request.navigation, !refusal});
  console(QStringLiteral("native"),
          refusal ? QStringLiteral("%1 link refused (%2): %3").arg(o_.ownScheme, *refusal, shown)
                  : QStringLiteral("%1 link kept in the chat: %2").arg(o_.ownScheme, shown));
  const int job = m.value("job", 0);
  if (job && host_)
    host_->send({{"t", "schemeAnswer"}, {"view", id_}, {"job", job}, {"accept", !refusal}});
}

void ChatWebView::answerPermission(const QUrl& origin, const QString& kind, int code) {
  const bool ownOrigin = originOf(origin) == originOf(o_.start) && onOpenedOrigin();
  const auto answer = [this, origin, kind, code](bool granted) {
    answers_.push_back({originOf(origin), kind, granted});
    if (host_)
      host_->send({{"t", "permission"},
                   {"view", id_},
                   {"origin", origin.toString().toStdString()},
                   {"code", code},
                   {"granted", granted}});
  };
  if (kind == QLatin1String("notifications") || kind == QLatin1String("clipboard")) {
    answer(ownOrigin);
    return;
  }
  const bool camera = kind == QLatin1String("camera");
  const bool microphone = kind == QLatin1String("microphone");
  const bool both = kind == QLatin1String("cameraAndMicrophone");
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
