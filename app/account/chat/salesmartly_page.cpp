#include <QPointer>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/chat/chat_pages.h"
#include "l10n/message_loader.h"

namespace tessik::app::chat {

namespace {

// Restores the snapshot, persists the entries every 10 s, on hide and before unload, and after
// 1.5 s serves every file input through the app's picker.
QString salesmartlyBridgeScript(const Json& snapshot) {
  return QStringLiteral("(function (snapshot) {\n") +
         storageCollectScript(QStringLiteral("sales"), false) + QStringLiteral(R"(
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

QString storageCollectScript(const QString& marker, bool withCrispToken) {
  return QStringLiteral(R"(
var marker = %1;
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
  var state = {localStorage: pick(window.localStorage), sessionStorage: pick(window.sessionStorage)};
  if (%2) state.crispTokenId = (typeof window.CRISP_TOKEN_ID === 'string' && window.CRISP_TOKEN_ID) || null;
  state.updatedAt = Date.now();
  return state;
}
)")
      .arg(QString::fromStdString(dumpJson(Json(marker.toStdString()))),
           withCrispToken ? QStringLiteral("true") : QStringLiteral("false"));
}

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
    : ChatHostPage(std::move(services), parent), url_(std::move(url)) {
  setStorageKey(salesmartlyCacheKey(url_, user));
  begin();
}

SalesmartlyChatPage::~SalesmartlyChatPage() {
  storeLastSnapshot(storageCollectScript(QStringLiteral("sales"), false),
                    {"onLoad", "selectFile", "persistChatState"});
}

void SalesmartlyChatPage::startChat() {
  account::runDetached(startFlow());
}

async::Future<void> SalesmartlyChatPage::startFlow() {
  auto alive = alive_;
  if (refusedAddress(url_)) co_return;
  if (!stateLoaded_) {
    std::string stored;
    if (s_.secrets) stored = co_await readProtected(*s_.secrets, storageKey());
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
  o.storageRoot = s_.webStorageRoot;
  o.userAgent = QString::fromLatin1(kUserAgent);
  auto* view = new ChatWebView(o);
  view->addDocumentScript(QStringLiteral("salesmartlyRequestPatch"),
                          requestPatchScript(QStringLiteral("_salesmartlyXhrPatched")));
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
  bridge->setHandler(QStringLiteral("persistChatState"), persistHandler());
  countLoadFailures(view, [this] { account::runDetached(onLoadStopped()); });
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

}  // namespace tessik::app::chat
