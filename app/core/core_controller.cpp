#include "core/core_controller.h"

#include <stdexcept>

#include "core/text_util.h"

namespace tessik::app {

namespace {

Json parseOrThrow(const std::string& text) {
  auto value = parseJson(text);
  if (!value) throw std::runtime_error("the core's reply is not JSON: " + text.substr(0, 200));
  return std::move(*value);
}

}  // namespace

async::Future<Json> decodeJson(std::string text) {
  if (utf8Length(text) >= kBackgroundDecodeChars) {
    return async::runInBackground<Json>([text = std::move(text)] { return parseOrThrow(text); });
  }
  try {
    return async::Future<Json>::ready(parseOrThrow(text));
  } catch (...) {
    async::Promise<Json> p;
    p.fail(std::current_exception());
    return p.future();
  }
}

CoreController::CoreController(CoreConnection::Options options)
    : connection_(std::make_unique<CoreConnection>(std::move(options))) {}

async::Future<bool> CoreController::flagCall(ActionMethod method, Json data) {
  auto reply = co_await connection_->invoke(method, std::move(data), {}, ReplyKind::flag);
  co_return reply && reply->data.get<bool>();
}

async::Future<std::string> CoreController::textCall(ActionMethod method, Json data,
                                                    std::function<void()> afterSent,
                                                    std::optional<std::int64_t> timeoutMs) {
  auto call = connection_->invoke(method, std::move(data), timeoutMs, ReplyKind::text);
  if (afterSent) afterSent();
  auto reply = co_await call;
  co_return reply ? reply->data.get<std::string>() : std::string();
}

async::Future<bool> CoreController::getIsInit() {
  return flagCall(ActionMethod::getIsInit);
}

async::Future<bool> CoreController::initKorvex(InitParams params) {
  return flagCall(ActionMethod::initKorvex, toJsonText(params));
}

async::Future<std::optional<std::string>> CoreController::setupConfig(
    SetupParams params, std::function<void()> afterSent, std::optional<std::int64_t> timeoutMs) {
  auto call = connection_->invoke(ActionMethod::setupConfig, toJsonText(params), timeoutMs,
                                  ReplyKind::text);
  if (afterSent) afterSent();
  auto reply = co_await call;
  if (!reply) co_return std::nullopt;
  co_return reply->data.get<std::string>();
}

async::Future<std::string> CoreController::sendUpdateConfig(UpdateParams params) {
  return textCall(ActionMethod::updateConfig, toJsonText(params));
}

async::Future<Json> CoreController::getProfileConfig(std::string profilePath,
                                                     std::optional<std::int64_t> timeoutMs) {
  auto call =
      connection_->invoke(ActionMethod::getConfig, profilePath, timeoutMs, ReplyKind::object);
  auto reply = co_await std::move(call);
  // Without the core's parse there is nothing sound to write: an empty configuration would
  // silently replace the user's profile.
  if (!reply) throw std::runtime_error("the core did not answer getConfig");
  if (reply->code == ResultType::error) {
    // The core may answer a failed read with no text at all ("{}"): the user still learns what
    // failed.
    const bool hasText =
        reply->data.is_string() && !reply->data.get_ref<const std::string&>().empty();
    throw std::runtime_error(hasText ? reply->data.get<std::string>()
                                     : "the core could not read the profile " + profilePath);
  }
  Json config = std::move(reply->data);
  if (auto it = config.find("rule"); it != config.end()) {
    Json rules = std::move(*it);
    config.erase("rule");
    config["rules"] = std::move(rules);
  }
  co_return config;
}

async::Future<std::string> CoreController::validateConfig(std::string path) {
  return textCall(ActionMethod::validateConfig, std::move(path));
}

async::Future<ProxiesData> CoreController::getProxies() {
  auto call = connection_->invoke(ActionMethod::getProxies, nullptr, {}, ReplyKind::object);
  auto reply = co_await std::move(call);
  if (!reply) co_return ProxiesData{};
  // Thousands of proxies take tens of milliseconds to read: off the event loop, and moved into
  // the records instead of copied, so the reply is held once.
  std::function<ProxiesData()> work = [data = std::move(reply->data)]() mutable {
    Json proxies;
    if (auto it = data.is_object() ? data.find("proxies") : data.end();
        it != data.end() && it->is_object()) {
      proxies = std::move(*it);
      *it = Json::object();
    }
    auto out = fromJson<ProxiesData>(data);
    for (auto& entry : proxies.items())
      out.proxies.appendUnique(entry.key(), std::move(entry.value()));
    return out;
  };
  auto decoded = async::runInBackground<ProxiesData>(std::move(work));
  co_return co_await std::move(decoded);
}

async::Future<std::string> CoreController::changeProxy(ChangeProxyParams params) {
  return textCall(ActionMethod::changeProxy, toJsonText(params));
}

async::Future<Delay> CoreController::testProxyDelay(std::string proxyName, std::string testUrl) {
  Json data = Json::object();
  data["proxy-name"] = proxyName;
  data["timeout"] = kDelayTestTimeoutMs;
  data["test-url"] = testUrl;
  const std::string text =
      co_await textCall(ActionMethod::asyncTestDelay, dumpJson(data), {}, kDelayCallTimeoutMs);
  if (text.empty()) co_return Delay{proxyName, testUrl, -1};
  co_return fromJson<Delay>(co_await decodeJson(text));
}

async::Future<Traffic> CoreController::trafficCall(ActionMethod method, bool onlyStatisticsProxy) {
  const std::string text = co_await textCall(method, onlyStatisticsProxy);
  if (text.empty()) co_return Traffic{};
  co_return fromJson<Traffic>(co_await decodeJson(text));
}

async::Future<Traffic> CoreController::getTrafficFromCore(bool onlyStatisticsProxy) {
  return trafficCall(ActionMethod::getTraffic, onlyStatisticsProxy);
}

async::Future<Traffic> CoreController::getTotalTrafficFromCore(bool onlyStatisticsProxy) {
  return trafficCall(ActionMethod::getTotalTraffic, onlyStatisticsProxy);
}

void CoreController::resetTraffic() {
  connection_->invoke(ActionMethod::resetTraffic).ignoreFailure();
}

async::Future<bool> CoreController::startListenerAndWait() {
  return flagCall(ActionMethod::startListener);
}
async::Future<std::optional<std::string>> CoreController::startListenerWithFailure() {
  auto reply = co_await connection_->invoke(ActionMethod::startListener, {}, {}, ReplyKind::any);
  if (reply && reply->data.is_string()) co_return reply->data.get<std::string>();
  co_return std::nullopt;
}
async::Future<bool> CoreController::stopListener() {
  return flagCall(ActionMethod::stopListener);
}
async::Future<bool> CoreController::sendResetConnections() {
  return flagCall(ActionMethod::resetConnections);
}
async::Future<bool> CoreController::sendCloseConnections() {
  return flagCall(ActionMethod::closeConnections);
}

async::Future<std::optional<ExternalProvider>> CoreController::getExternalProvider(
    std::string name) {
  const std::string text = co_await textCall(ActionMethod::getExternalProvider, std::move(name));
  if (text.empty()) co_return std::nullopt;
  co_return fromJson<ExternalProvider>(co_await decodeJson(text));
}

async::Future<std::vector<ExternalProvider>> CoreController::getExternalProviders() {
  const std::string text = co_await textCall(ActionMethod::getExternalProviders, nullptr);
  if (text.empty()) co_return std::vector<ExternalProvider>{};
  co_return readValue<std::vector<ExternalProvider>>(co_await decodeJson(text));
}

async::Future<std::string> CoreController::updateGeoData(UpdateGeoDataParams params) {
  return textCall(ActionMethod::updateGeoData, toJsonText(params));
}

async::Future<std::string> CoreController::deleteFile(std::string path) {
  return textCall(ActionMethod::deleteFile, std::move(path));
}

async::Future<bool> CoreController::crash() {
  return flagCall(ActionMethod::crash);
}

void CoreController::startLog() {
  connection_->invoke(ActionMethod::startLog).ignoreFailure();
}
void CoreController::stopLog() {
  connection_->invoke(ActionMethod::stopLog).ignoreFailure();
}

async::Future<std::string> CoreController::startCore(bool viaHelper, std::string homeDir) {
  co_await connection_->serverReady();
  co_return co_await connection_->startCore(viaHelper, std::move(homeDir));
}

}  // namespace tessik::app
