#include "panel/http_client.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <cstring>

#include "core/proxy_finder.h"

namespace tessik::app::panel {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The body of a request that must not reach the server twice. The toolkit sends a request
// again by itself when the server closes the connection before answering (it takes that for
// a stale kept-alive connection); with a body it cannot rewind, such a second send fails
// instead of placing an order or a transfer twice.
class OneShotBody : public QIODevice {
 public:
  explicit OneShotBody(QByteArray bytes) : bytes_(std::move(bytes)) { open(QIODevice::ReadOnly); }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override {
    return bytes_.size() - at_ + QIODevice::bytesAvailable();
  }
  bool reset() override { return false; }

 protected:
  qint64 readData(char* data, qint64 max) override {
    const qint64 n = std::min<qint64>(max, bytes_.size() - at_);
    std::memcpy(data, bytes_.constData() + at_, static_cast<std::size_t>(n));
    at_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray bytes_;
  qint64 at_ = 0;
};

bool isSocketError(QNetworkReply::NetworkError e) {
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ContentReSendError:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::connectionTimeout:
      return "connectionTimeout";
    case FailureKind::sendTimeout:
      return "sendTimeout";
    case FailureKind::receiveTimeout:
      return "receiveTimeout";
    case FailureKind::badCertificate:
      return "badCertificate";
    case FailureKind::badResponse:
      return "badResponse";
    case FailureKind::cancelled:
      return "cancel";
    case FailureKind::connectionError:
      return "connectionError";
    case FailureKind::other:
      return "unknown";
  }
  return "unknown";
}

void CancelToken::cancel(std::string reason) {
  if (cancelled_) return;
  cancelled_ = true;
  reason_ = std::move(reason);
  auto now = std::move(listeners_);
  listeners_.clear();
  for (auto& [id, f] : now) f();
}

std::uint64_t CancelToken::onCancel(std::function<void()> f) {
  listeners_[++next_] = std::move(f);
  return next_;
}

TransportFailure::TransportFailure(FailureKind kind, HttpRequest request,
                                   std::optional<HttpResponse> response, std::string error,
                                   std::string message)
    : kind(kind),
      request(std::move(request)),
      response(std::move(response)),
      error(std::move(error)),
      message(std::move(message)) {
  what_ = std::string("HttpFailure [") + failureKindName(kind) + "]";
  if (this->response && this->response->status != 0)
    what_ += ": HTTP " + std::to_string(this->response->status);
  if (!this->error.empty()) what_ += ": " + this->error;
  if (!this->message.empty()) what_ += ": " + this->message;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  QUrlQuery q;
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QUrl::toPercentEncoding(QString::fromStdString(k)).toStdString();
    out += '=';
    out += QUrl::toPercentEncoding(QString::fromStdString(v)).toStdString();
  }
  return out;
}

std::string urlHost(const std::string& url) {
  return QUrl(QString::fromStdString(url)).host().toStdString();
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  QHostAddress a;
  if (!a.setAddress(QString::fromStdString(host))) return false;
  return a.protocol() == QAbstractSocket::IPv4Protocol && (a.toIPv4Address() >> 24) == 127;
}

Json decodeBody(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  const auto first = bytes.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (bytes[first] == '{' || bytes[first] == '[')) {
    if (auto j = parseJson(bytes); j && (j->is_object() || j->is_array())) return std::move(*j);
  }
  return Json(bytes);
}

struct HttpClient::Exchange {
  HttpRequest request;
  QNetworkReply* reply = nullptr;
  async::Promise<HttpResponse> done;
  // The reply as Qt handed it over, joined once at the end: no regrowing copies of a large
  // body while it arrives.
  std::vector<QByteArray> chunks;
  std::int64_t received = 0;
  bool sent = false;
  bool finished = false;
  std::optional<FailureKind> abortedAs;
  std::string abortError;
  std::optional<Timers::Id> timer;
  std::uint64_t cancelId = 0;
  QNetworkAccessManager* manager = nullptr;
};

constexpr int kManagers = 3;
// Bytes Qt may read ahead of us: the ceiling is checked as we drain, so a fast peer cannot
// pile up a large reply in the toolkit's own buffer first.
constexpr qint64 kReadAhead = 256 * 1024;

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  if (!options_.timers) options_.timers = makeEventLoopTimers();
  for (int i = 0; i < kManagers; ++i) {
    auto manager = std::make_unique<QNetworkAccessManager>();
    // The factory asks the options' finder at the time of each request.
    manager->setProxyFactory(makeProxyRuleFactory([this](const std::string& url) {
      return options_.proxyFinder ? options_.proxyFinder(url) : std::string("DIRECT");
    }));
    busy_[manager.get()] = 0;
    managers_.push_back(std::move(manager));
  }
}

QNetworkAccessManager& HttpClient::pickManager() {
  QNetworkAccessManager* best = managers_.front().get();
  for (const auto& m : managers_)
    if (busy_[m.get()] < busy_[best]) best = m.get();
  return *best;
}

HttpClient::~HttpClient() {
  // Replies still running are aborted without completing anybody: their waiters go with the
  // client (the promises are abandoned).
  for (const auto& x : running_) {
    if (x->timer) options_.timers->cancel(*x->timer);
    if (x->request.cancel) x->request.cancel->forget(x->cancelId);
    if (x->reply) {
      QObject::disconnect(x->reply, nullptr, nullptr, nullptr);
      x->reply->abort();
      x->reply->deleteLater();
    }
  }
}

std::string HttpClient::urlOf(const HttpRequest& request) const {
  std::string url = request.path;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    url = (request.baseUrl.empty() ? options_.baseUrl : request.baseUrl) + url;
  if (!request.query.empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += formEncode(request.query);
  }
  return url;
}

async::Future<HttpResponse> HttpClient::send(HttpRequest request) {
  if (request.baseUrl.empty()) request.baseUrl = options_.baseUrl;
  if (options_.beforeSend) options_.beforeSend(request);
  auto x = std::make_shared<Exchange>();
  x->request = std::move(request);
  auto future = x->done.future();
  if (x->request.cancel && x->request.cancel->cancelled()) {
    x->done.fail(std::make_exception_ptr(TransportFailure(
        FailureKind::cancelled, x->request, std::nullopt, x->request.cancel->reason())));
    return future;
  }
  const std::string url = urlOf(x->request);
  QNetworkRequest req{QUrl(QString::fromStdString(url), QUrl::StrictMode)};
  if (!req.url().isValid() || req.url().host().isEmpty()) {
    x->done.fail(std::make_exception_ptr(
        TransportFailure(FailureKind::other, x->request, std::nullopt, "invalid URL: " + url)));
    return future;
  }
  std::vector<std::pair<std::string, std::string>> headers = options_.headers;
  for (const auto& [name, value] : x->request.headers) {
    std::erase_if(headers, [&](const auto& h) { return lower(h.first) == lower(name); });
    headers.emplace_back(name, value);
  }
  for (const auto& [name, value] : headers)
    req.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                   options_.maxRedirects > 0 ? QNetworkRequest::NoLessSafeRedirectPolicy
                                             : QNetworkRequest::ManualRedirectPolicy);
  req.setMaximumRedirectsAllowed(options_.maxRedirects);
  if (!options_.extraCaFile.empty() && req.url().scheme() == "https") {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QString::fromStdString(options_.extraCaFile));
    req.setSslConfiguration(tls);
  }
  const QByteArray verb = QByteArray::fromStdString(x->request.method);
  QNetworkAccessManager& manager = pickManager();
  x->manager = &manager;
  ++busy_[&manager];
  if (x->request.method == "GET") {
    x->reply = x->request.body ? manager.sendCustomRequest(
                                     req, verb, QByteArray::fromStdString(*x->request.body))
                               : manager.sendCustomRequest(req, verb);
  } else {
    const QByteArray bytes = QByteArray::fromStdString(x->request.body.value_or(""));
    req.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
    req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto* body = new OneShotBody(bytes);
    x->reply = manager.sendCustomRequest(req, verb, body);
    body->setParent(x->reply);
  }
  x->reply->setReadBufferSize(kReadAhead);
  running_.insert(x);

  const std::int64_t connectMs = x->request.connectTimeoutMs.value_or(options_.connectTimeoutMs);
  const std::int64_t sendMs = x->request.sendTimeoutMs.value_or(options_.sendTimeoutMs);
  const std::int64_t receiveMs = x->request.receiveTimeoutMs.value_or(options_.receiveTimeoutMs);
  std::weak_ptr<Exchange> weak = x;
  auto abortAs = [weak](FailureKind kind, std::string error) {
    auto x = weak.lock();
    if (!x || x->finished || x->abortedAs) return;
    x->abortedAs = kind;
    x->abortError = std::move(error);
    x->reply->abort();
  };
  Timers* timers = options_.timers.get();
  auto arm = [weak, timers, abortAs](std::int64_t ms, FailureKind kind, const char* what) {
    auto x = weak.lock();
    if (!x) return;
    if (x->timer) timers->cancel(*x->timer);
    x->timer.reset();
    if (ms <= 0) return;
    x->timer = timers->start(ms, [abortAs, kind, what] { abortAs(kind, what); });
  };
  // Connecting (from the start, again when a fresh socket starts), then writing the request,
  // then each wait for reply bytes.
  arm(connectMs, FailureKind::connectionTimeout, "connection timeout");
  QObject::connect(x->reply, &QNetworkReply::socketStartedConnecting, x->reply, [arm, connectMs] {
    arm(connectMs, FailureKind::connectionTimeout, "connection timeout");
  });
  QObject::connect(x->reply, &QNetworkReply::uploadProgress, x->reply,
                   [weak, arm, sendMs](qint64 sentBytes, qint64) {
                     auto x = weak.lock();
                     if (x && !x->sent && sentBytes == 0)
                       arm(sendMs, FailureKind::sendTimeout, "send timeout");
                   });
  QObject::connect(x->reply, &QNetworkReply::requestSent, x->reply, [weak, arm, receiveMs] {
    if (auto x = weak.lock()) x->sent = true;
    arm(receiveMs, FailureKind::receiveTimeout, "receive timeout");
  });
  const std::int64_t cap = options_.maxBodyBytes;
  const std::string tooLarge = options_.tooLargeText;
  QObject::connect(x->reply, &QNetworkReply::metaDataChanged, x->reply,
                   [weak, abortAs, cap, tooLarge] {
                     auto x = weak.lock();
                     if (!x) return;
                     x->sent = true;
                     bool ok = false;
                     const qint64 length = x->reply->rawHeader("content-length").toLongLong(&ok);
                     if (ok && cap > 0 && length > cap) abortAs(FailureKind::other, tooLarge);
                   });
  QObject::connect(x->reply, &QNetworkReply::readyRead, x->reply,
                   [weak, arm, receiveMs, abortAs, cap, tooLarge] {
                     auto x = weak.lock();
                     if (!x || x->abortedAs) return;
                     x->sent = true;
                     QByteArray chunk = x->reply->readAll();
                     // The ceiling holds also for a reply that names no length (chunked).
                     if (cap > 0 && x->received + chunk.size() > cap) {
                       x->chunks.clear();
                       abortAs(FailureKind::other, tooLarge);
                       return;
                     }
                     x->received += chunk.size();
                     x->chunks.push_back(std::move(chunk));
                     arm(receiveMs, FailureKind::receiveTimeout, "receive timeout");
                   });
  QObject::connect(x->reply, &QNetworkReply::finished, x->reply, [this, weak] {
    if (auto x = weak.lock()) finish(x);
  });
  if (x->request.cancel) {
    x->cancelId = x->request.cancel->onCancel([abortAs, weak] {
      auto x = weak.lock();
      abortAs(FailureKind::cancelled, x ? x->request.cancel->reason() : "cancelled");
    });
  }
  return future;
}

void HttpClient::finish(const std::shared_ptr<Exchange>& x) {
  if (x->finished) return;
  x->finished = true;
  running_.erase(x);
  --busy_[x->manager];
  if (x->timer) options_.timers->cancel(*x->timer);
  if (x->request.cancel) x->request.cancel->forget(x->cancelId);
  QNetworkReply* reply = x->reply;
  reply->deleteLater();
  if (!x->abortedAs && reply->bytesAvailable() > 0) {
    QByteArray rest = reply->readAll();
    if (options_.maxBodyBytes > 0 && x->received + rest.size() > options_.maxBodyBytes) {
      x->abortedAs = FailureKind::other;
      x->abortError = options_.tooLargeText;
    } else {
      x->received += rest.size();
      x->chunks.push_back(std::move(rest));
    }
  }
  std::string bytes;
  if (!x->abortedAs) {
    bytes.reserve(static_cast<std::size_t>(x->received));
    for (const QByteArray& c : x->chunks) bytes.append(c.constData(), c.size());
  }
  x->chunks.clear();
  const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  std::optional<HttpResponse> response;
  if (statusAttr.isValid() && !x->abortedAs) {
    HttpResponse r;
    r.status = statusAttr.toInt();
    for (const QByteArray& name : reply->rawHeaderList())
      r.headers[name.toLower().toStdString()] = reply->rawHeader(name).toStdString();
    r.body = x->request.plainText ? (bytes.empty() ? Json(nullptr) : Json(std::move(bytes)))
                                  : decodeBody(bytes);
    response = std::move(r);
  }
  auto fail = [&](FailureKind kind, std::string error, bool socket) {
    TransportFailure f(kind, x->request, response, std::move(error));
    f.requestSent = x->sent;
    f.socketError = socket;
    x->done.fail(std::make_exception_ptr(std::move(f)));
  };
  if (x->abortedAs) {
    if (*x->abortedAs == FailureKind::other) response.reset();
    return fail(*x->abortedAs, x->abortError, false);
  }
  if (response) {
    if (!x->request.acceptEveryStatus && (response->status < 200 || response->status > 299))
      return fail(FailureKind::badResponse, "", false);
    x->done.settle(std::move(*response));
    return;
  }
  const auto e = reply->error();
  if (e == QNetworkReply::SslHandshakeFailedError)
    return fail(FailureKind::badCertificate, reply->errorString().toStdString(), false);
  if (isSocketError(e))
    return fail(FailureKind::connectionError, reply->errorString().toStdString(), true);
  return fail(FailureKind::other, reply->errorString().toStdString(), false);
}

}  // namespace tessik::app::panel
