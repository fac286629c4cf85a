// The web host: the process that runs the support chats' web engine for the app that started
// it, so the engine and its helper processes end with the last chat. It is started by the app
// (beside which it lives) with the name of the app's channel, checks that the channel's other
// end is its parent, and then hosts one web view per chat the app opens: the app gives it the
// profile, the start address and the document scripts; the host reports loads, console lines,
// permission requests, handler calls and links that leave the chat, and answers scripts. On a
// real display each view's window is handed to the app, which shows it in the chat's page. It
// ends when the channel closes or its parent ends.
//
// Threads: the event loop's thread.
#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "web/host/web_host_bridge.h"
#include "web/web_display.h"
#include "web/web_engine.h"
#include "web/web_host_channel.h"
#include "web/web_host_platform.h"

namespace tessik::app::web {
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

const char* featureKind(QWebEnginePage::Feature feature) {
  if (feature == QWebEnginePage::MediaAudioVideoCapture) return "cameraAndMicrophone";
  switch (webFeatureOf(feature)) {
    case WebFeature::notifications:
      return "notifications";
    case WebFeature::camera:
      return "camera";
    case WebFeature::microphone:
      return "microphone";
    case WebFeature::location:
      return "location";
    case WebFeature::screenCapture:
      return "screenCapture";
    case WebFeature::pointerLock:
      return "pointerLock";
    default:
      return "other";
  }
}

class Host;

// The schemes a page's web addresses use; anything else is either a view's own scheme or
// goes to the app, which opens the few it hands to the desktop.
bool isWebScheme(const QString& scheme) {
  static const QStringList web{QStringLiteral("http"), QStringLiteral("https"),
                               QStringLiteral("about"), QStringLiteral("data"),
                               QStringLiteral("blob")};
  return web.contains(scheme);
}

class HostPage : public QWebEnginePage {
 public:
  HostPage(QWebEngineProfile* profile, QObject* parent, Host* host, int id, QUrl start,
           QStringList ownSchemes)
      : QWebEnginePage(profile, parent),
        host_(host),
        id_(id),
        start_(std::move(start)),
        ownSchemes_(std::move(ownSchemes)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                const QString&) override;
  // A new window is a link that leaves the chat: the browser takes it.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  Host* host_;
  int id_;
  QUrl start_;
  QStringList ownSchemes_;
};

// The requests for one of the views' own schemes in one profile: each goes to the app, for
// the newest view on the profile that named the scheme (the app shows one chat of a service
// at a time), and waits for its answer; without such a view it is refused here.
class OwnSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  OwnSchemeHandler(Host* host, QObject* parent) : QWebEngineUrlSchemeHandler(parent), host_(host) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;
  std::vector<int> views;

 private:
  Host* host_;
};

struct HostedView {
  std::unique_ptr<QWebEngineView> view;
  HostPage* page = nullptr;
  HostBridge* bridge = nullptr;
};

class Host : public QObject {
 public:
  explicit Host(QLocalSocket* socket) : socket_(socket) {
    connect(socket_, &QLocalSocket::readyRead, this, [this] { read(); });
  }
  ~Host() override {
    // Views before their profiles, profiles before the engine: what the chats stored is
    // written out on the way.
    views_.clear();
    for (auto& [root, profile] : profiles_) delete profile;
  }

  void send(const HostMessage& message) { socket_->write(encodeHostMessage(message)); }

  void askAboutOwnScheme(int view, QWebEngineUrlRequestJob* job) {
    const int id = ++nextJob_;
    jobs_[id] = job;
    connect(job, &QObject::destroyed, this, [this, id] { jobs_.erase(id); });
    send({{"t", "scheme"},
          {"view", view},
          {"job", id},
          {"url", job->requestUrl().toString(QUrl::FullyEncoded).toStdString()},
          {"method", job->requestMethod().left(32).toStdString()},
          {"initiator", job->initiator().toString(QUrl::FullyEncoded).toStdString()}});
  }

 private:
  void read() {
    reader_.feed(socket_->readAll());
    for (;;) {
      bool broken = false;
      auto message = reader_.next(&broken);
      if (broken) {
        std::fprintf(stderr, "web host: a broken message from the app\n");
        socket_->abort();
        return;
      }
      if (!message) return;
      handle(*message);
    }
  }

  QWebEngineProfile* profileFor(const QString& service, const QString& storageRoot) {
    const QString root = storageRoot + QLatin1Char('/') + service;
    auto& profile = profiles_[root];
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

  // The view's own schemes: those the host registered, each with its handler on the profile.
  QStringList ownSchemesFor(int id, const HostMessage& m, QWebEngineProfile* profile) {
    QStringList schemes;
    if (!m.contains("schemes") || !m["schemes"].is_array()) return schemes;
    for (const HostMessage& name : m["schemes"]) {
      if (!name.is_string()) continue;
      const QString scheme = QString::fromStdString(name.get<std::string>());
      if (!hostedOwnSchemes().contains(scheme) || schemes.contains(scheme)) continue;
      auto& handler = handlers_[{profile, scheme}];
      if (!handler) {
        handler = new OwnSchemeHandler(this, profile);
        profile->installUrlSchemeHandler(scheme.toLatin1(), handler);
      }
      handler->views.push_back(id);
      schemes.push_back(scheme);
    }
    return schemes;
  }

  void create(int id, const HostMessage& m) {
    if (views_.count(id)) return;
    const QString service = QString::fromStdString(m.value("service", ""));
    const QString storage = QString::fromStdString(m.value("storage", ""));
    if (service.isEmpty() || storage.isEmpty()) return;
    QWebEngineProfile* profile = profileFor(service, storage);
    const QStringList ownSchemes = ownSchemesFor(id, m, profile);
    const std::string agent = m.value("userAgent", "");
    if (!agent.empty()) profile->setHttpUserAgent(QString::fromStdString(agent));
    HostedView& hosted = views_[id];
    hosted.view = std::make_unique<QWebEngineView>();
    auto* page = new HostPage(profile, hosted.view.get(), this, id,
                              QUrl(QString::fromStdString(m.value("start", ""))), ownSchemes);
    hosted.page = page;
    hosted.view->setPage(page);
    hosted.bridge = new HostBridge(page);
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("tessik"), hosted.bridge);
    page->setWebChannel(channel);
    QWebEngineScript shim;
    shim.setName(QStringLiteral("tessikBridge"));
    shim.setInjectionPoint(QWebEngineScript::DocumentCreation);
    shim.setWorldId(QWebEngineScript::MainWorld);
    shim.setRunsOnSubFrames(false);
    shim.setSourceCode(bridgeShim());
    page->scripts().insert(shim);
    if (m.contains("scripts") && m["scripts"].is_array()) {
      for (const HostMessage& s : m["scripts"]) {
        if (!s.is_object()) continue;
        QWebEngineScript script;
        script.setName(QString::fromStdString(s.value("name", "")));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        script.setSourceCode(QString::fromStdString(s.value("source", "")));
        page->scripts().insert(script);
      }
    }
    connect(hosted.bridge, &HostBridge::called, this,
            [this, id, page](const QString& name, const QString& args, int call) {
              send({{"t", "call"},
                    {"view", id},
                    {"name", name.toStdString()},
                    {"args", args.toStdString()},
                    {"call", call},
                    {"url", page->url().toString().toStdString()}});
            });
    connect(page, &QWebEnginePage::urlChanged, this, [this, id](const QUrl& url) {
      send({{"t", "url"}, {"view", id}, {"url", url.toString().toStdString()}});
    });
    connect(page, &QWebEnginePage::loadingChanged, this,
            [this, id](const QWebEngineLoadingInfo& info) {
              const char* status = "started";
              switch (info.status()) {
                case QWebEngineLoadingInfo::LoadSucceededStatus:
                  status = "succeeded";
                  break;
                case QWebEngineLoadingInfo::LoadFailedStatus:
                  status = "failed";
                  break;
                case QWebEngineLoadingInfo::LoadStoppedStatus:
                  status = "stopped";
                  break;
                default:
                  break;
              }
              send({{"t", "loading"},
                    {"view", id},
                    {"status", status},
                    {"errorType", loadErrorTypeName(info.errorDomain()).toStdString()},
                    {"error", info.errorString().toStdString()},
                    {"url", info.url().toString().toStdString()}});
            });
    connect(page, &QWebEnginePage::featurePermissionRequested, this,
            [this, id](const QUrl& origin, QWebEnginePage::Feature feature) {
              send({{"t", "permission"},
                    {"view", id},
                    {"origin", origin.toString().toStdString()},
                    {"kind", featureKind(feature)},
                    {"code", static_cast<int>(feature)}});
            });
    hosted.view->resize(m.value("width", 450), m.value("height", 700));
    if (displayEmbedsForeignWindows()) {
      // The app shows the window in the chat's page; it is shown here once it is there.
      hosted.view->setWindowFlags(Qt::FramelessWindowHint);
      send({{"t", "window"}, {"view", id}, {"wid", static_cast<qulonglong>(hosted.view->winId())}});
    } else {
      hosted.view->show();
    }
  }

  void evaluate(int id, const HostMessage& m) {
    const int call = m.value("id", 0);
    auto it = views_.find(id);
    if (it == views_.end()) {
      send({{"t", "evalResult"}, {"view", id}, {"id", call}, {"value", nullptr}});
      return;
    }
    QPointer<Host> self(this);
    it->second.page->runJavaScript(
        QString::fromStdString(m.value("script", "")), [self, id, call](const QVariant& v) {
          if (!self) return;
          const QByteArray text =
              QJsonDocument::fromVariant(QVariantList{v}).toJson(QJsonDocument::Compact);
          HostMessage value =
              HostMessage::parse(text.constData(), text.constData() + text.size(), nullptr, false);
          self->send({{"t", "evalResult"},
                      {"view", id},
                      {"id", call},
                      {"value", value.is_array() && !value.empty() ? value[0] : HostMessage()}});
        });
  }

  void handle(const HostMessage& m) {
    const std::string type = m.value("t", "");
    const int id = m.value("view", 0);
    if (type == "create") {
      create(id, m);
      return;
    }
    if (type == "eval") {
      evaluate(id, m);
      return;
    }
    auto it = views_.find(id);
    if (it == views_.end()) return;
    HostedView& hosted = it->second;
    if (type == "load") {
      hosted.view->load(QUrl(QString::fromStdString(m.value("url", ""))));
    } else if (type == "embedded") {
      hosted.view->show();
    } else if (type == "answer") {
      emit hosted.bridge->answered(m.value("call", 0),
                                   QString::fromStdString(m.value("result", "null")));
    } else if (type == "permission") {
      hosted.page->setFeaturePermission(QUrl(QString::fromStdString(m.value("origin", ""))),
                                        static_cast<QWebEnginePage::Feature>(m.value("code", -1)),
                                        m.value("granted", false)
                                            ? QWebEnginePage::PermissionGrantedByUser
                                            : QWebEnginePage::PermissionDeniedByUser);
    } else if (type == "resize") {
      hosted.view->resize(std::max(m.value("width", 450), 1), std::max(m.value("height", 700), 1));
    } else if (type == "grab") {
      // What the view draws, for the app's pictures of a page it cannot draw itself.
      QByteArray png;
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      hosted.view->grab().save(&buffer, "PNG");
      send({{"t", "grabbed"},
            {"view", id},
            {"id", m.value("id", 0)},
            {"png", png.toBase64().toStdString()}});
    } else if (type == "schemeAnswer") {
      answerOwnScheme(m.value("job", 0), m.value("accept", false));
    } else if (type == "close") {
      for (auto& [key, handler] : handlers_) std::erase(handler->views, id);
      views_.erase(it);
    }
  }

  // An address of the expected form is kept: the page gets an empty answer; anything else
  // is refused.
  void answerOwnScheme(int id, bool accept) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    QPointer<QWebEngineUrlRequestJob> job = it->second;
    jobs_.erase(it);
    if (!job) return;
    if (!accept) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    auto* empty = new QBuffer(job);
    empty->open(QIODevice::ReadOnly);
    job->reply(QByteArrayLiteral("text/plain"), empty);
  }

  QLocalSocket* socket_;
  HostMessageReader reader_;
  std::map<int, HostedView> views_;
  std::map<QString, QWebEngineProfile*> profiles_;
  std::map<std::pair<QWebEngineProfile*, QString>, OwnSchemeHandler*> handlers_;
  std::map<int, QPointer<QWebEngineUrlRequestJob>> jobs_;
  int nextJob_ = 0;
  friend class HostPage;
  friend class OwnSchemeHandler;
};

void OwnSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (views.empty()) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  host_->askAboutOwnScheme(views.back(), job);
}

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  const QString scheme = url.scheme().toLower();
  if (ownSchemes_.contains(scheme)) {
    // The view's own addresses load nothing: the page stays where it is, the app hears of it.
    host_->send({{"t", "scheme"},
                 {"view", id_},
                 {"job", 0},
                 {"url", url.toString(QUrl::FullyEncoded).toStdString()},
                 {"method", "GET"},
                 {"navigation", true}});
    return false;
  }
  // Any scheme but the web's is the app's to open or refuse, from any frame: the engine would
  // hand a sub-frame's link to the desktop from here.
  const bool web = isWebScheme(scheme);
  if (!isMainFrame && web) return true;
  if (!isMainFrame) {
    if (type == NavigationTypeLinkClicked)
      host_->send({{"t", "external"}, {"view", id_}, {"url", url.toString().toStdString()}});
    return false;
  }
  if (web && (type == NavigationTypeReload || originText(url) == originText(start_) ||
              scheme == QLatin1String("about") || scheme == QLatin1String("data"))) {
    return true;
  }
  // The chat's own address opens here; a link that leads away goes to the app's browser.
  if (type == NavigationTypeLinkClicked || type == NavigationTypeRedirect ||
      type == NavigationTypeOther || type == NavigationTypeFormSubmitted) {
    host_->send({{"t", "external"}, {"view", id_}, {"url", url.toString().toStdString()}});
  }
  return false;
}

QStringList HostPage::chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) {
  // The chats' file inputs go to the app's picker; the native chooser answers nothing.
  host_->send({{"t", "console"},
               {"view", id_},
               {"level", "native"},
               {"message", "native file chooser refused"}});
  return {};
}

void HostPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                        int, const QString&) {
  const char* name = level == InfoMessageLevel      ? "info"
                     : level == WarningMessageLevel ? "warning"
                                                    : "error";
  host_->send(
      {{"t", "console"}, {"view", id_}, {"level", name}, {"message", message.toStdString()}});
}

}  // namespace
}  // namespace tessik::app::web

int main(int argc, char** argv) {
  using namespace tessik::app::web;
  // Ends with the app however the app ends; a parent gone before this line counts too.
  const qint64 parent = bindToParentApp();
  if (parent <= 0) return 1;
  QString channelName;
  for (int i = 1; i + 1 < argc; ++i)
    if (QByteArray(argv[i]) == "--channel") channelName = QString::fromLocal8Bit(argv[i + 1]);
  if (channelName.isEmpty()) {
    std::fprintf(stderr, "usage: %s --channel NAME (started by the app)\n", argv[0]);
    return 2;
  }
  prepareDisplayForWebPages();
  ensureWebEngineReady();
  // The views' own schemes, known to the engine before it starts. Nothing is served under them
  // (an address of theirs from a secure page still reaches the app's answer, so it counts as
  // secure); their addresses have no host part, so no page under them shares an origin.
  for (const QString& name : hostedOwnSchemes()) {
    QWebEngineUrlScheme scheme(name.toLatin1());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
  }
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QLocalSocket socket;
  socket.connectToServer(channelName);
  if (!socket.waitForConnected(30000)) {
    std::fprintf(stderr, "web host: the app's channel: %s\n", qPrintable(socket.errorString()));
    return 3;
  }
  // The channel is the app's own: the process at its other end is this one's parent.
  if (channelPeerProcessId(socket.socketDescriptor(), ChannelEnd::connecting) != parent) {
    std::fprintf(stderr, "web host: the channel's other end is not the app that started it\n");
    return 4;
  }
  int code = 0;
  {
    Host host(&socket);
    QObject::connect(&socket, &QLocalSocket::disconnected, &application, &QApplication::quit);
    host.send({{"t", "hello"}, {"pid", QCoreApplication::applicationPid()}});
    code = application.exec();
  }
  return code;
}
