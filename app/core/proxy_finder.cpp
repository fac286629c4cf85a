#include "core/proxy_finder.h"

#include <QUrl>
#include <cstdlib>

namespace tessik::app {
namespace {

class RuleFactory : public QNetworkProxyFactory {
 public:
  explicit RuleFactory(ProxyRuleFinder finder) : finder_(std::move(finder)) {}
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    return {proxyForRule(finder_ ? finder_(query.url().toString().toStdString()) : "DIRECT")};
  }

 private:
  ProxyRuleFinder finder_;
};

}  // namespace

QNetworkProxy proxyForRule(const std::string& rule) {
  if (rule.rfind("PROXY ", 0) == 0) {
    const std::string target = rule.substr(6);
    const auto colon = target.rfind(':');
    if (colon != std::string::npos) {
      const int port = std::atoi(target.c_str() + colon + 1);
      if (port > 0 && port < 65536)
        return QNetworkProxy(QNetworkProxy::HttpProxy,
                             QString::fromStdString(target.substr(0, colon)),
                             static_cast<quint16>(port));
    }
  }
  return QNetworkProxy(QNetworkProxy::NoProxy);
}

QNetworkProxyFactory* makeProxyRuleFactory(ProxyRuleFinder finder) {
  return new RuleFactory(std::move(finder));
}

}  // namespace tessik::app
