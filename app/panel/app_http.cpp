#include "panel/app_http.h"

#include <QUrl>

#include "model/app_log.h"
#include "panel/endpoint_util.h"
#include "panel/http_client.h"
#include "panel/panel_client.h"

#ifndef TESSIK_APP_VERSION
#define TESSIK_APP_VERSION "0.0.0"
#endif

namespace tessik::app::panel {
namespace {

// A subscription URL carries the user's token in its path or query: only its origin is logged.
std::string maskedUrl(const std::string& url) {
  const QUrl u(QString::fromStdString(url));
  return (u.scheme() + "://" + u.host()).toStdString() + "/***";
}

}  // namespace

std::string appVersion() {
  return TESSIK_APP_VERSION;
}

std::string findProxyForAppRequest(const std::string& url, const AppProxyState& state) {
  if (urlHost(url) == "127.0.0.1") return "DIRECT";
  const bool running = state.running && state.running();
  const std::int64_t port = state.mixedPort ? state.mixedPort() : 0;
  logApp("find " + maskedUrl(url) + " proxy:" + (running ? "true" : "false"));
  if (running && port > 0) return "PROXY localhost:" + std::to_string(port);
  return "DIRECT";
}

std::string defaultSubscriptionUserAgent(const std::string& version) {
  return "Ostrel/v" + version + " quillor Platform/windows";
}

std::string subscriptionUserAgent(const std::optional<std::string>& globalUa,
                                  const std::string& version) {
  if (globalUa) {
    const std::string ua = endpoint::trim(*globalUa);
    if (!ua.empty()) return ua;
  }
  return endpoint::trim(defaultSubscriptionUserAgent(version));
}

void configurePlainClient(HttpService& plain, AppProxyState state) {
  plain.setProxyFinder(
      [state](const std::string& url) { return findProxyForAppRequest(url, state); });
  plain.setDefaultHeaders([] {
    return std::map<std::string, std::string>{{"User-Agent", kAppUserAgent}};
  });
}

void configureSubscriptionClient(HttpService& subscription, AppProxyState state,
                                 std::function<std::optional<std::string>()> globalUa,
                                 std::string version) {
  subscription.setProxyFinder(
      [state](const std::string& url) { return findProxyForAppRequest(url, state); });
  subscription.setDefaultHeaders([globalUa, version] {
    return std::map<std::string, std::string>{
        {"User-Agent", subscriptionUserAgent(globalUa ? globalUa() : std::nullopt, version)}};
  });
}

}  // namespace tessik::app::panel
