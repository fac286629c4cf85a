#include "panel/embedded_proxy.h"

#include "model/app_log.h"
#include "panel/http_client.h"

namespace tessik::app::panel {

Json embeddedConfig(const std::vector<Json>& proxies, const std::vector<std::string>& names,
                    std::uint16_t mixedPort) {
  Json config = Json::object();
  config["mixed-port"] = mixedPort;
  config["allow-lan"] = false;
  config["mode"] = "global";
  config["log-level"] = "silent";
  config["ipv6"] = true;
  config["tcp-concurrent"] = true;
  config["unified-delay"] = true;
  config["external-controller"] = "";
  config["proxies"] = proxies;
  Json group = Json::object();
  group["name"] = "GLOBAL";
  group["type"] = "select";
  group["proxies"] = names;
  config["proxy-groups"] = Json::array({group});
  config["rules"] = Json::array({"MATCH,GLOBAL"});
  return config;
}

EmbeddedProxy::EmbeddedProxy(Options options) : options_(std::move(options)) {}

std::string EmbeddedProxy::findProxyForPanelRequest(const std::string& url) const {
  if (urlHost(url) == "127.0.0.1") return "DIRECT";
  if (enabled_) return "PROXY localhost:" + std::to_string(options_.mixedPort);
  return "DIRECT";
}

async::Future<bool> EmbeddedProxy::enableEmbeddedProxyFromConfig(
    std::optional<std::string> testUrl, std::optional<RemoteAppConfig> config) {
  if (!config && options_.currentConfig) config = options_.currentConfig();
  if (!config) {
    if (!options_.loadConfig) co_return false;
    try {
      config = co_await options_.loadConfig();
    } catch (const std::exception&) {
      co_return false;
    }
  }
  co_return co_await enableEmbeddedProxy(config->proxies, std::move(testUrl));
}

async::Future<bool> EmbeddedProxy::enableEmbeddedProxy(std::vector<Json> proxies,
                                                       std::optional<std::string> testUrl) {
  std::string failure;
  try {
    const std::vector<Json> kept = dedupeNamedMaps(proxies);
    std::vector<std::string> names;
    for (const Json& p : kept) {
      const Json& name = p["name"];
      std::string text = name.is_string() ? name.get<std::string>() : name.dump();
      if (!text.empty()) names.push_back(std::move(text));
    }
    if (kept.empty() || names.empty()) co_return false;
    co_await setupEmbeddedProxyRuntime(kept, names);
    const auto chosen = co_await pickFastestProxy(names, testUrl);
    if (!chosen) {
      disableEmbeddedProxy();
      co_return false;
    }
    ChangeProxyParams change;
    change.groupName = "GLOBAL";
    change.proxyName = *chosen;
    const std::string error = co_await options_.core.changeProxy(change);
    if (!error.empty()) {
      logApp("Embedded proxy select failed: " + error, AppLogLevel::warning);
      disableEmbeddedProxy();
      co_return false;
    }
    enabled_ = true;
    logApp("Embedded proxy enabled: " + *chosen);
    co_return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logApp("Enable embedded proxy failed: " + failure, AppLogLevel::warning);
  disableEmbeddedProxy();
  co_return false;
}

async::Future<void> EmbeddedProxy::setupEmbeddedProxyRuntime(std::vector<Json> proxies,
                                                             std::vector<std::string> names) {
  if (options_.core.userProxyRunning && options_.core.userProxyRunning()) {
    logApp("Skip embedded proxy runtime setup while main proxy is running");
    co_return;
  }
  if (!options_.queue) {
    co_await applyRuntime(std::move(proxies), std::move(names));
    co_return;
  }
  // Named, not a temporary of the await: GCC 12 destroys such temporaries twice.
  std::function<async::Future<void>()> work = [this, proxies, names]() {
    return applyRuntime(proxies, names);
  };
  auto queued = options_.queue->run(std::move(work));
  co_await std::move(queued);
}

async::Future<void> EmbeddedProxy::applyRuntime(std::vector<Json> proxies,
                                                std::vector<std::string> names) {
  const std::string text = Json(proxies).dump();
  // The same list once more while the core still holds it: only the listener again.
  if (lastApplied_ && *lastApplied_ == text && coreHoldsEmbeddedConfig()) {
    co_await options_.core.startListenerAndWait();
    co_return;
  }
  ++configWrites;
  holdsEmbedded_ = true;
  if (options_.queue) options_.queue->setHoldsForeignConfig(true);
  co_await options_.core.writeConfig(embeddedConfig(proxies, names, options_.mixedPort));
  SetupParams setup;
  setup.selectedMap.insertOrAssign("GLOBAL", names.front());
  setup.testUrl = options_.connectivityUrl;
  const std::string error = co_await options_.core.setupConfig(setup);
  if (!error.empty()) throw std::runtime_error(error);
  co_await options_.core.startListenerAndWait();
  lastApplied_ = text;
}

async::Future<std::optional<std::string>> EmbeddedProxy::pickFastestProxy(
    std::vector<std::string> names, std::optional<std::string> testUrl) {
  std::vector<std::string> urls;
  if (testUrl && !testUrl->empty()) urls.push_back(*testUrl);
  urls.push_back(options_.connectivityUrl);
  for (const std::string& url : urls) {
    std::optional<std::string> best;
    Int bestValue = 0;
    for (const std::string& name : names) {
      Delay delay;
      try {
        delay = co_await options_.core.testProxyDelay(name, url);
      } catch (const std::exception&) {
        continue;
      }
      if (!delay.value || *delay.value < 1) continue;
      if (!best || *delay.value < bestValue) {
        best = name;
        bestValue = *delay.value;
      }
    }
    if (best) co_return best;
  }
  co_return std::nullopt;
}

}  // namespace tessik::app::panel
