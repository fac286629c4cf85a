#include "panel/remote_config.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "model/app_log.h"
#include "model/record.h"
#include "panel/endpoint_util.h"
#include "panel/panel_texts.h"

namespace tessik::app::panel {
namespace {

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

std::string withoutScheme(std::string name) {
  if (startsWith(name, "http://")) return name.substr(7);
  if (startsWith(name, "https://")) return name.substr(8);
  return name;
}

std::optional<std::string> base64ToUtf8(const std::string& text) {
  const QByteArray raw = QByteArray::fromStdString(endpoint::trim(text));
  if (raw.isEmpty()) return std::nullopt;
  const auto decoded = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  // Strict UTF-8: the text must survive a round trip unchanged.
  if (QString::fromUtf8(decoded.decoded).toUtf8() != decoded.decoded) return std::nullopt;
  return decoded.decoded.toStdString();
}

std::string percentEncoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// The first of two look-ups that finds something; nothing once both found nothing (a failure
// counts as nothing).
async::Future<std::optional<Json>> firstAnswer(async::Future<std::optional<Json>> a,
                                               async::Future<std::optional<Json>> b) {
  struct Pair {
    async::Promise<std::optional<Json>> result;
    int pending = 2;
  };
  auto pair = std::make_shared<Pair>();
  auto one = [pair](const async::Future<std::optional<Json>>& f) {
    std::optional<Json> found;
    if (f.failed()) {
      f.ignoreFailure();
    } else {
      found = f.get();
    }
    --pair->pending;
    if (pair->result.done()) return;
    if (found || pair->pending == 0) pair->result.set(found);
  };
  auto result = pair->result.future();
  a.then(one);
  b.then(one);
  return result;
}

}  // namespace

std::optional<Json> decodeConfigPayload(const Json& value) {
  if (value.is_object()) return value;
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  std::optional<Json> out;
  if (auto decoded = base64ToUtf8(text)) {
    out = parseJson(*decoded);
  } else {
    out = parseJson(text);
  }
  if (!out || !out->is_object()) return std::nullopt;
  return out;
}

std::optional<std::string> joinTxtAnswer(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find("Answer");
  if (it == answer.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::string joined;
  for (const Json& record : *it) {
    if (!record.is_object() || record.value("type", 0) != 16) continue;
    const auto data = record.find("data");
    if (data == record.end() || !data->is_string()) continue;
    for (char c : data->get<std::string>())
      if (c != '"' && c != ' ') joined.push_back(c);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<RemoteAppConfig> configFromPayload(const Json& map) {
  try {
    return ::tessik::app::fromJson<RemoteAppConfig>(map);
  } catch (const std::exception& e) {
    logApp(std::string("remote configuration not readable: ") + e.what(), AppLogLevel::warning);
    return std::nullopt;
  }
}

std::string probeBaseFor(const std::string& candidate) {
  std::string base = endpoint::trim(candidate);
  if (base.empty()) return "";
  if (base.back() == '/') base.pop_back();
  bool hasPath = false;
  if (startsWith(base, "http://")) {
    hasPath = base.find('/', 7) != std::string::npos;
  } else if (startsWith(base, "https://")) {
    hasPath = base.find('/', 8) != std::string::npos;
  } else {
    hasPath = base.find('/') != std::string::npos;
  }
  if (!hasPath) base += "/api/v1";
  if (!startsWith(base, "http://") && !startsWith(base, "https://")) base = "https://" + base;
  return base;
}

bool isTrustedTransport(const std::string& url) {
  if (startsWith(url, "https://")) return true;
  return startsWith(url, "http://") && isLoopbackHost(urlHost(url));
}

struct RemoteConfigService::Race {
  async::Promise<RemoteAppConfig> result;
  int total = 0;
  int answered = 0;
  bool done = false;
  std::vector<RemoteAppConfig> fallbacks;
  std::uint64_t generation = 0;
};

RemoteConfigService::RemoteConfigService(Options options) : options_(std::move(options)) {
  HttpClientOptions http;
  http.connectTimeoutMs = 15000;
  http.sendTimeoutMs = 15000;
  http.receiveTimeoutMs = 20000;
  http.maxRedirects = 5;
  http.maxBodyBytes = 5 * 1024 * 1024;
  http.tooLargeText = panelText("configDataTooLarge");
  http.headers = {{"content-type", "application/json"},
                  {"accept", "application/json"},
                  {"User-Agent", kAppUserAgent}};
  http.proxyFinder = options_.proxyFinder;
  http.extraCaFile = options_.settings.extraCaFile;
  http.timers = options_.httpTimers;
  http_ = std::make_unique<HttpClient>(std::move(http));
}

HttpRequest RemoteConfigService::requestFor(std::string url) {
  HttpRequest r;
  r.path = std::move(url);
  r.acceptEveryStatus = true;
  r.cancel = cancel_;
  return r;
}

void RemoteConfigService::setCurrent(std::optional<RemoteAppConfig> config) {
  current_ = std::move(config);
  notifier_.set(current_ ? std::optional<Json>(::tessik::app::toJson(*current_)) : std::nullopt);
}

async::Future<RemoteAppConfig> RemoteConfigService::loadRemoteConfig() {
  if (inFlight_) return *inFlight_;
  const std::uint64_t generation = ++loadGeneration_;
  auto load = fetchRemoteConfigFromSources();
  inFlight_ = load;
  load.then([this, generation](const async::Future<RemoteAppConfig>& f) {
    f.ignoreFailure();
    if (loadGeneration_ == generation) inFlight_.reset();
  });
  return load;
}

async::Future<RemoteAppConfig> RemoteConfigService::fetchRemoteConfigFromSources() {
  std::vector<std::string> urls, names;
  for (const std::string& source : options_.settings.configSources) {
    if (startsWith(source, "http://") || startsWith(source, "https://")) {
      if (!isTrustedTransport(source)) {
        logApp("configuration source skipped: plain http off this host", AppLogLevel::warning);
        continue;
      }
      urls.push_back(source);
    } else {
      names.push_back(source);
    }
  }
  if (urls.empty() && names.empty()) throw PanelError(panelText("cannotGetConfig"));
  // The frame keeps only the result: a race it held would keep its own promise alive, and an
  // abandoned load could then never be freed.
  async::Future<RemoteAppConfig> result;
  {
    auto race = std::make_shared<Race>();
    race->total = static_cast<int>(urls.size() + names.size());
    race->generation = loadGeneration_;
    result = race->result.future();
    auto answer = [this, race](const async::Future<std::optional<RemoteAppConfig>>& f) {
      std::optional<RemoteAppConfig> config;
      if (f.failed()) {
        f.ignoreFailure();
      } else {
        config = f.get();
      }
      onConfigAnswer(race, std::move(config)).ignoreFailure();
    };
    for (const auto& url : urls) fetchConfigFromSource(url).then(answer);
    for (const auto& name : names) {
      lookupTxtPayload(name).then([this, race](const async::Future<std::optional<Json>>& f) {
        std::optional<RemoteAppConfig> config;
        if (f.failed()) {
          f.ignoreFailure();
        } else if (f.get()) {
          config = configFromPayload(*f.get());
        }
        onConfigAnswer(race, std::move(config)).ignoreFailure();
      });
    }
  }
  co_return co_await std::move(result);
}

async::Future<void> RemoteConfigService::onConfigAnswer(std::shared_ptr<Race> race,
                                                        std::optional<RemoteAppConfig> config) {
  if (race->done) co_return;
  if (config) {
    std::optional<std::string> host;
    try {
      host = co_await probeApiHosts(*config);
    } catch (const std::exception&) {
      host.reset();
    }
    if (race->done) co_return;
    if (host) {
      race->done = true;
      setCurrent(*config);
      discoveredApiHost = host;
      race->result.set(*config);
      co_return;
    }
    race->fallbacks.push_back(*config);
  }
  if (++race->answered == race->total && !race->result.done()) {
    race->done = true;
    if (!race->fallbacks.empty()) {
      setCurrent(race->fallbacks.front());
      discoveredApiHost.reset();
      race->result.set(race->fallbacks.front());
    } else {
      race->result.fail(std::make_exception_ptr(PanelError("所有配置源都失败")));
    }
  }
}

async::Future<std::optional<RemoteAppConfig>> RemoteConfigService::fetchConfigFromSource(
    std::string url) {
  HttpRequest request = requestFor(url);
  request.plainText = true;
  ++sourceRequests;
  std::optional<HttpResponse> reply;
  try {
    reply = co_await http_->send(std::move(request));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (reply->status != 200 || !reply->body.is_string()) co_return std::nullopt;
  const auto map = decodeConfigPayload(reply->body);
  if (!map) co_return std::nullopt;
  co_return configFromPayload(*map);
}

async::Future<std::optional<Json>> RemoteConfigService::lookupTxtPayload(std::string name) {
  name = withoutScheme(std::move(name));
  ++sourceRequests;
  const std::string query = "?name=" + percentEncoded(name) + "&type=TXT";
  return firstAnswer(queryDohTxt(name, options_.settings.aliDohBase + "/resolve" + query),
                     queryDohTxt(name, options_.settings.cloudflareDohBase + "/dns-query" + query));
}

async::Future<std::optional<Json>> RemoteConfigService::queryDohTxt(std::string,
                                                                    std::string resolverUrl) {
  if (!isTrustedTransport(resolverUrl)) co_return std::nullopt;
  HttpRequest request = requestFor(resolverUrl);
  request.headers.emplace_back("accept", "application/dns-json");
  std::optional<HttpResponse> reply;
  try {
    reply = co_await http_->send(std::move(request));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (reply->status != 200) co_return std::nullopt;
  Json body = reply->body;
  if (body.is_string()) body = parseJson(body.get<std::string>()).value_or(Json(nullptr));
  if (!body.is_object()) co_return std::nullopt;
  const auto status = body.find("Status");
  if (status == body.end() || *status != Json(0)) co_return std::nullopt;
  const auto joined = joinTxtAnswer(body);
  if (!joined) co_return std::nullopt;
  co_return decodeConfigPayload(Json(*joined));
}

async::Future<std::optional<Json>> RemoteConfigService::lookupMoreLinksTxt(std::string name) {
  const std::string query = "?name=" + percentEncoded(withoutScheme(std::move(name))) + "&type=TXT";
  return firstAnswer(
      queryMoreLinksTxt(options_.settings.aliDohBase + "/resolve" + query, false),
      queryMoreLinksTxt(options_.settings.cloudflareDohBase + "/dns-query" + query, true));
}

async::Future<std::optional<Json>> RemoteConfigService::queryMoreLinksTxt(std::string resolverUrl,
                                                                          bool acceptHeader) {
  if (!isTrustedTransport(resolverUrl)) co_return std::nullopt;
  HttpClientOptions o;
  o.connectTimeoutMs = 8000;
  o.sendTimeoutMs = 8000;
  o.receiveTimeoutMs = 10000;
  o.maxRedirects = 5;
  o.extraCaFile = options_.settings.extraCaFile;
  o.timers = options_.httpTimers;
  auto client = std::make_unique<HttpClient>(std::move(o));
  HttpRequest request;
  request.path = resolverUrl;
  request.acceptEveryStatus = true;
  if (acceptHeader) request.headers.emplace_back("accept", "application/dns-json");
  std::optional<HttpResponse> reply;
  try {
    reply = co_await client->send(std::move(request));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (reply->status != 200) co_return std::nullopt;
  Json body = reply->body;
  if (body.is_string()) body = parseJson(body.get<std::string>()).value_or(Json(nullptr));
  if (!body.is_object() || body.value("Status", -1) != 0) co_return std::nullopt;
  const auto joined = joinTxtAnswer(body);
  if (!joined) co_return std::nullopt;
  co_return decodeConfigPayload(Json(*joined));
}

async::Future<bool> RemoteConfigService::refreshConfigAndApiHost() {
  bool loaded = true;
  try {
    co_await loadRemoteConfig();
  } catch (const std::exception&) {
    loaded = false;
  }
  if (!loaded) {
    configErrorCode = kConfigErrorCode;
    co_return false;
  }
  std::optional<std::string> host;
  try {
    host = co_await resolveApiHost();
  } catch (const std::exception&) {
    configErrorCode = kUnknownErrorCode;
    co_return false;
  }
  if (!host) {
    configErrorCode = kApiHostErrorCode;
    co_return false;
  }
  configErrorCode.reset();
  co_return true;
}

async::Future<std::optional<std::string>> RemoteConfigService::resolveApiHost() {
  try {
    if (!current_) co_await loadRemoteConfig();
    if (!current_ || current_->hosts.empty()) co_return std::nullopt;
    if (discoveredApiHost) {
      options_.panel->setApiBaseUrl(*discoveredApiHost);
      co_return discoveredApiHost;
    }
    const auto host = co_await probeApiHosts(*current_);
    if (host) options_.panel->setApiBaseUrl(*host);
    co_return host;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

async::Future<std::optional<std::string>> RemoteConfigService::probeApiHosts(
    RemoteAppConfig config) {
  if (config.hosts.empty()) co_return std::nullopt;
  struct All {
    async::Promise<std::optional<std::string>> result;
    std::size_t pending = 0;
  };
  async::Future<std::optional<std::string>> result;
  {
    auto all = std::make_shared<All>();
    result = all->result.future();
    all->pending = config.hosts.size();
    for (const std::string& host : config.hosts) {
      probeApiHost(host, config).then([all](const async::Future<std::optional<std::string>>& f) {
        std::optional<std::string> base;
        if (f.failed()) {
          f.ignoreFailure();
        } else {
          base = f.get();
        }
        --all->pending;
        if (all->result.done()) return;
        if (base || all->pending == 0) all->result.set(base);
      });
    }
  }
  co_return co_await std::move(result);
}

namespace {

std::string networkErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TransportFailure& f) {
    switch (f.kind) {
      case FailureKind::connectionTimeout:
      case FailureKind::sendTimeout:
      case FailureKind::receiveTimeout:
        return "连接超时";
      case FailureKind::cancelled:
        return "请求已取消";
      case FailureKind::connectionError:
        return "无法连接";
      default:
        return f.message.empty() ? failureKindName(f.kind) : f.message;
    }
  } catch (...) {
    return async::errorText(error);
  }
}

}  // namespace

async::Future<std::optional<std::string>> RemoteConfigService::probeApiHost(
    std::string candidate, RemoteAppConfig config) {
  const std::string base = probeBaseFor(candidate);
  if (base.empty()) co_return std::nullopt;
  if (!isTrustedTransport(base)) {
    logApp("API host skipped: plain http off this host would carry the sign-in",
           AppLogLevel::warning);
    co_return std::nullopt;
  }
  std::exception_ptr failure;
  try {
    co_return co_await fetchGuestConfigFromHost(base);
  } catch (...) {
    failure = std::current_exception();
  }
  lastProbeError = networkErrorText(failure);
  if (!options_.enableEmbeddedProxy) co_return std::nullopt;
  bool enabled = false;
  try {
    enabled = co_await options_.enableEmbeddedProxy(base + "/guest/comm/config", config);
  } catch (const std::exception&) {
    enabled = false;
  }
  if (!enabled) co_return std::nullopt;
  try {
    co_return co_await fetchGuestConfigFromHost(base);
  } catch (...) {
    failure = std::current_exception();
  }
  lastProbeError = networkErrorText(failure);
  co_return std::nullopt;
}

async::Future<std::string> RemoteConfigService::fetchGuestConfigFromHost(std::string base) {
  HttpRequest request = requestFor(base + "/guest/comm/config");
  request.sendTimeoutMs = 8000;
  request.receiveTimeoutMs = 8000;
  const HttpResponse reply = co_await http_->send(request);
  if (reply.status == 200) {
    if (reply.body.is_object()) {
      const auto data = reply.body.find("data");
      if (data != reply.body.end() && data->is_object()) cachedGuestConfig = *data;
    }
    co_return base;
  }
  throw TransportFailure(FailureKind::badResponse, request, reply,
                         "HTTP " + std::to_string(reply.status));
}

void RemoteConfigService::resetApiUrl() {
  cancel_->cancel("resetApiUrl");
  cancel_ = std::make_shared<CancelToken>();
  options_.panel->setApiBaseUrlValue(std::nullopt);
  setCurrent(std::nullopt);
  discoveredApiHost.reset();
  configErrorCode.reset();
  lastProbeError.reset();
  cachedGuestConfig.reset();
  inFlight_.reset();
  ++loadGeneration_;
  if (options_.disableEmbeddedProxy) options_.disableEmbeddedProxy();
}

}  // namespace tessik::app::panel
