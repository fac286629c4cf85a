#include <QFileDialog>
#include <QPointer>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/chat/chat_pages.h"
#include "l10n/message_loader.h"

namespace tessik::app::chat {

namespace {

QString errorTypeName(QWebEngineLoadingInfo::ErrorDomain domain) {
  switch (domain) {
    case QWebEngineLoadingInfo::InternalErrorDomain:
      return QStringLiteral("InternalError");
    case QWebEngineLoadingInfo::ConnectionErrorDomain:
      return QStringLiteral("ConnectionError");
    case QWebEngineLoadingInfo::CertificateErrorDomain:
      return QStringLiteral("CertificateError");
    case QWebEngineLoadingInfo::HttpErrorDomain:
      return QStringLiteral("HttpError");
    case QWebEngineLoadingInfo::FtpErrorDomain:
      return QStringLiteral("FtpError");
    case QWebEngineLoadingInfo::DnsErrorDomain:
      return QStringLiteral("DnsError");
    default:
      return QStringLiteral("UnknownError");
  }
}

// The "sales" entries of both storages, as the snapshot keeps them.
constexpr const char* kCollect = R"(
var marker = 'sales';
function pick(store) {
  var out = {};
  try {
    for (var i = 0; i < store.length; i++) {
      var k = store.key(i);
      if (k && k.toLowerCase().indexOf(marker) >= 0) out[k] = store.getItem(k);
    }
  } catch (e) {}
  return out;
}
function collect() {
  return {localStorage: pick(window.localStorage), sessionStorage: pick(window.sessionStorage),
          updatedAt: Date.now()};
}
)";

// Restores the snapshot, persists the entries every 10 s, on hide and before unload, and after
// 1.5 s serves every file input through the app's picker.
QString salesmartlyBridgeScript(const Json& snapshot) {
  return QStringLiteral("(function (snapshot) {\n") + QString::fromLatin1(kCollect) +
         QStringLiteral(R"(
function restore(store, entries) {
  if (!entries || typeof entries !== 'object') return;
  Object.keys(entries).forEach(function (k) {
    if (k.toLowerCase().indexOf(marker) >= 0 && typeof entries[k] === 'string') {
      try { store.setItem(k, entries[k]); } catch (e) {}
    }
  });
}
try { restore(window.localStorage, snapshot.localStorage); } catch (e) {}
try { restore(window.sessionStorage, snapshot.sessionStorage); } catch (e) {}
function persist() {
  try {
    if (window.tessikBridge) window.tessikBridge.callHandler('persistChatState', collect());
  } catch (e) {}
}
window._salesmartlyCollect = collect;
setInterval(persist, 10000);
document.addEventListener('visibilitychange', function () { if (document.hidden) persist(); });
window.addEventListener('beforeunload', persist);
)") + uploadInterceptorScript(QStringLiteral("[Salesmartly] File selection error:")) +
         QStringLiteral(R"(
setTimeout(installInterceptor, 1500);
window._salesmartlyFileInterceptorInstalled = true;
if (window.tessikBridge) window.tessikBridge.callHandler('onLoad');
persist();
return true;
})()") + QString::fromStdString(dumpJson(snapshot)) +
         QStringLiteral(")");
}

}  // namespace

QString uploadInterceptorScript(const QString& errorPrefix) {
  return QStringLiteral(R"(
function installInterceptor() {
  var running = false;
  function upload(input) {
    if (running || !window.tessikBridge) return;
    running = true;
    window.tessikBridge.callHandler('selectFile').then(function (r) {
      if (r && r.success && r.fileData) {
        var bin = atob(r.fileData);
        var bytes = new Uint8Array(bin.length);
        for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        var file = new File([bytes], r.fileName, {type: r.mimeType, lastModified: Date.now()});
        var list = new DataTransfer();
        list.items.add(file);
        try { input.files = list.files; } catch (e) {
          Object.defineProperty(input, 'files', {value: list.files, configurable: true});
        }
        input.dispatchEvent(new Event('change', {bubbles: true}));
        input.dispatchEvent(new Event('input', {bubbles: true}));
      } else if (r && r.error) {
        console.log(%1, r.error);
      }
    }).catch(function (e) {
      console.log(%1, e && e.message);
    }).then(function () { setTimeout(function () { running = false; }, 500); });
  }
  var nativeClick = HTMLInputElement.prototype.click;
  HTMLInputElement.prototype.click = function () {
    if (this.type === 'file') { upload(this); return; }
    return nativeClick.apply(this, arguments);
  };
  document.addEventListener('click', function (e) {
    for (var n = e.target; n && n !== document; n = n.parentNode) {
      if (n.tagName === 'INPUT' && n.type === 'file') {
        e.preventDefault(); e.stopPropagation(); upload(n); return;
      }
    }
  }, true);
  document.addEventListener('click', function (e) {
    var n = e.target;
    if (!n || n.tagName !== 'LABEL') return;
    var id = n.getAttribute('for');
    var input = id && document.getElementById(id);
    if (input && input.type === 'file') { e.preventDefault(); e.stopPropagation(); upload(input); }
  }, true);
  var style = document.createElement('style');
  style.textContent = 'input[type=file] { pointer-events: none !important; }';
  (document.head || document.documentElement).appendChild(style);
}
)")
      .arg(QString::fromStdString(dumpJson(Json(errorPrefix.toStdString()))));
}

QString requestPatchScript(const QString& guard) {
  return QStringLiteral(R"((function () {
if (window.%1) return;
window.%1 = true;
var Native = window.XMLHttpRequest;
if (Native) {
  var Patched = function () {
    var xhr = new Native();
    return new Proxy(xhr, {
      get: function (target, key) {
        if (key === 'send') {
          return function (body) {
            if (typeof FormData !== 'undefined' && body instanceof FormData) {
              try { target.setRequestHeader('X-Requested-With', 'XMLHttpRequest'); } catch (e) {}
            }
            return target.send(body);
          };
        }
        var value = target[key];
        return typeof value === 'function' ? value.bind(target) : value;
      },
      set: function (target, key, value) { target[key] = value; return true; }
    });
  };
  Patched.prototype = Native.prototype;
  window.XMLHttpRequest = Patched;
}
var nativeFetch = window.fetch;
if (nativeFetch) {
  window.fetch = function (input, init) {
    if (init && typeof FormData !== 'undefined' && init.body instanceof FormData &&
        !('credentials' in init)) {
      init = Object.assign({}, init, {credentials: 'include'});
    }
    return nativeFetch.call(this, input, init);
  };
}
})();)")
      .arg(guard);
}

SalesmartlyChatPage::SalesmartlyChatPage(ChatServices services, std::string url,
                                         std::optional<panel::UserInfo> user, QWidget* parent)
    : ChatHostPage(std::move(services), parent),
      url_(std::move(url)),
      key_(salesmartlyCacheKey(url_, user)) {
  begin();
}

SalesmartlyChatPage::~SalesmartlyChatPage() {
  if (reloadTimer_) s_.timers->cancel(reloadTimer_);
  ChatWebView* view = webView();
  if (!view || !s_.secrets) return;
  // One last snapshot: the view outlives the page until the page answers.
  view->setParent(nullptr);
  view->hide();
  view->bridge()->removeHandler(QStringLiteral("onLoad"));
  view->bridge()->removeHandler(QStringLiteral("selectFile"));
  view->bridge()->removeHandler(QStringLiteral("persistChatState"));
  CredentialStore* secrets = s_.secrets;
  const std::string key = key_;
  QPointer<ChatWebView> keep(view);
  view->evaluate(QStringLiteral("(function () {") + QString::fromLatin1(kCollect) +
                 QStringLiteral("try { return collect(); } catch (e) { return null; } })()"))
      .then([keep, secrets, key](const async::Future<Json>& f) {
        if (!f.failed() && f.get().is_object()) writeProtected(*secrets, key, dumpJson(f.get()));
        if (f.failed()) f.ignoreFailure();
        if (keep) keep->deleteLater();
      });
}

void SalesmartlyChatPage::startChat() {
  account::runDetached(startFlow());
}

async::Future<void> SalesmartlyChatPage::startFlow() {
  auto alive = alive_;
  if (refusedAddress(url_)) co_return;
  if (!stateLoaded_) {
    std::string stored;
    if (s_.secrets) stored = co_await readProtected(*s_.secrets, key_);
    if (!*alive) co_return;
    // Only a map is a snapshot; anything else starts the chat empty.
    const auto parsed = parseJson(stored);
    if (parsed && parsed->is_object()) snapshot_ = *parsed;
    stateLoaded_ = true;
  }
  buildView();
}

void SalesmartlyChatPage::buildView() {
  ChatWebView::Options o;
  o.service = QStringLiteral("salesmartly");
  o.start = QUrl(QString::fromStdString(url_));
  o.consolePrefix = QStringLiteral("Salesmartly Console: ");
  o.askDevice = s_.askDevice;
  auto* view = new ChatWebView(o);
  view->page()->profile()->setHttpUserAgent(QString::fromLatin1(kUserAgent));
  QWebEngineScript patch;
  patch.setName(QStringLiteral("salesmartlyRequestPatch"));
  patch.setInjectionPoint(QWebEngineScript::DocumentCreation);
  patch.setWorldId(QWebEngineScript::MainWorld);
  patch.setRunsOnSubFrames(false);
  patch.setSourceCode(requestPatchScript(QStringLiteral("_salesmartlyXhrPatched")));
  view->page()->scripts().insert(patch);
  auto alive = alive_;
  ChatBridge* bridge = view->bridge();
  bridge->setHandler(QStringLiteral("onLoad"), [this, alive](const Json&) {
    if (*alive) loaded();
    async::Promise<Json> done;
    done.set(Json(true));
    return done.future();
  });
  bridge->setHandler(QStringLiteral("selectFile"), [this](const Json&) {
    return pickAttachment(QStringLiteral("Salesmartly 文件选择错误: "));
  });
  bridge->setHandler(QStringLiteral("persistChatState"), [this, alive](const Json& args) {
    async::Promise<Json> done;
    if (*alive && !args.empty() && args[0].is_object() && s_.secrets) {
      writeProtected(*s_.secrets, key_, dumpJson(args[0]))
          .then([done](const async::Future<void>&) mutable { done.set(Json(true)); });
    } else {
      done.set(Json(false));
    }
    return done.future();
  });
  connect(view->page(), &QWebEnginePage::loadingChanged, view,
          [this](const QWebEngineLoadingInfo& info) {
            if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus) {
              onLoadFailed(QStringLiteral("加载错误 (") + errorTypeName(info.errorDomain()) +
                           QStringLiteral("): ") + info.errorString());
            } else if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
              account::runDetached(onLoadStopped());
            }
          });
  setWebView(view);
  view->open();
}

async::Future<void> SalesmartlyChatPage::onLoadStopped() {
  auto alive = alive_;
  ChatWebView* view = webView();
  if (!view) co_return;
  const Json installed = co_await view->evaluate(
      QStringLiteral("window._salesmartlyFileInterceptorInstalled === true"));
  if (!*alive) co_return;
  if (installed == Json(true)) {
    // A second load stop in the same document: the script is there already.
    loaded();
    co_return;
  }
  const Json ran =
      co_await view->evaluate(salesmartlyBridgeScript(snapshot_.value_or(Json::object())));
  if (!*alive) co_return;
  if (ran != Json(true)) {
    qCDebug(tessikChatConsole) << "Salesmartly JS 注入失败: no answer";
    loaded();
  }
}

void SalesmartlyChatPage::onLoadFailed(const QString& text) {
  failed(text);
  if (retries_ < 3) {
    const int wait = (retries_ + 1) * 2000;
    ++retries_;
    reloadTimer_ = s_.timers->start(wait, [this] {
      reloadTimer_ = 0;
      // A fresh view on the chat address; the count stays.
      ChatHostPage::retry();
    });
  }
  // Retry (n/3) while fewer than three reloads ran; after the fourth failure none.
  retryButton()->setVisible(retries_ < 3);
  retryButton()->setText(QStringLiteral("⟳ ") +
                         l10n::currentMessages().retryWithCount(retries_ + 1));
}

void SalesmartlyChatPage::retry() {
  if (retries_ >= 3) return;
  if (reloadTimer_) s_.timers->cancel(reloadTimer_);
  reloadTimer_ = 0;
  retries_ = 0;
  ChatHostPage::retry();
}

}  // namespace tessik::app::chat
