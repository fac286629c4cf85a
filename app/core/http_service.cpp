#include "core/http_service.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "core/proxy_finder.h"

namespace tessik::app {

HttpService::HttpService() {
  manager_.setProxy(QNetworkProxy::NoProxy);
}

void HttpService::setProxyFinder(std::function<std::string(const std::string& url)> finder) {
  manager_.setProxyFactory(makeProxyRuleFactory(std::move(finder)));
}

async::Future<HttpReply> HttpService::get(std::string url, std::int64_t timeoutMs,
                                          std::map<std::string, std::string> headers) {
  return send("GET", std::move(url), {}, timeoutMs, headers);
}

async::Future<HttpReply> HttpService::post(std::string url, std::string body,
                                           std::int64_t timeoutMs,
                                           std::map<std::string, std::string> headers) {
  return send("POST", std::move(url), std::move(body), timeoutMs, headers);
}

async::Future<HttpReply> HttpService::send(const std::string& method, std::string url,
                                           std::string body, std::int64_t timeoutMs,
                                           const std::map<std::string, std::string>& headers) {
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  request.setTransferTimeout(static_cast<int>(timeoutMs));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  if (defaultHeaders_) {
    for (const auto& [name, value] : defaultHeaders_())
      if (!headers.contains(name))
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  for (const auto& [name, value] : headers) {
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  QNetworkReply* reply = method == "GET" ? manager_.get(request)
                                         : manager_.post(request, QByteArray::fromStdString(body));
  async::Promise<HttpReply> done;
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
    HttpReply r;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    r.status = status.isValid() ? status.toInt() : 0;
    r.body = reply->readAll().toStdString();
    for (const QByteArray& name : reply->rawHeaderList()) {
      r.headers[name.toLower().toStdString()] = reply->rawHeader(name).toStdString();
    }
    if (reply->error() != QNetworkReply::NoError && r.status == 0) {
      r.error = reply->errorString().toStdString();
    }
    reply->deleteLater();
    done.set(std::move(r));
  });
  return done.future();
}

}  // namespace tessik::app
