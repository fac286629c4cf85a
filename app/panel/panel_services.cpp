#include "panel/panel_services.h"

#include "model/record.h"
#include "panel/app_http.h"

namespace tessik::app::panel {

PanelServices::PanelServices(Options options) : options_(std::move(options)) {
  EmbeddedProxy::Options e;
  e.core = options_.core;
  // The core controller's queue, which the app's own set-up runs through, wins over one of
  // the caller's own.
  e.queue = options_.core.setupQueue ? options_.core.setupQueue : options_.setupQueue;
  e.connectivityUrl = options_.settings.connectivityUrl;
  e.currentConfig = [this] { return config_->currentRemoteConfig(); };
  e.loadConfig = [this] { return config_->loadRemoteConfig(); };
  proxy_ = std::make_unique<EmbeddedProxy>(std::move(e));
  auto finder = [this](const std::string& url) { return proxy_->findProxyForPanelRequest(url); };
  client_ = std::make_unique<PanelApiClient>(
      PanelApiClient::Options{options_.preferences, options_.secrets, nullptr, nullptr, finder,
                              options_.settings.extraCaFile});
  config_ = std::make_unique<RemoteConfigService>(RemoteConfigService::Options{
      client_.get(), options_.settings, finder, nullptr,
      [this](std::optional<std::string> url, std::optional<RemoteAppConfig> c) {
        return proxy_->enableEmbeddedProxyFromConfig(std::move(url), std::move(c));
      },
      [this] { proxy_->disableEmbeddedProxy(); }});
  recovery_ = std::make_unique<PanelRecovery>(*client_, *config_, *proxy_);
  recovery_->install();
  session_ = std::make_unique<PanelSession>(PanelSession::Options{client_.get(),
                                                                  config_.get(),
                                                                  {},
                                                                  options_.navigateToLogin,
                                                                  options_.resetHomeFlags,
                                                                  options_.onSessionChange});
}

shell::UpdateChecker::Options PanelServices::updateCheckerOptions() {
  updateHttp_.setProxyFinder(
      [this](const std::string& url) { return proxy_->findProxyForPanelRequest(url); });
  updateHttp_.setDefaultHeaders([] {
    return std::map<std::string, std::string>{{"User-Agent", kAppUserAgent}};
  });
  shell::UpdateChecker::Options o;
  o.http = &updateHttp_;
  o.currentVersion = appVersion();
  o.dohResolvers = {options_.settings.aliDohBase + "/resolve",
                    options_.settings.cloudflareDohBase + "/dns-query"};
  o.remoteConfig = [this] { return remoteConfigJson(); };
  o.fallbackSource = options_.settings.updateFallback;
  return o;
}

async::Future<Json> PanelServices::getGuestConfig() {
  if (config_->cachedGuestConfig) {
    return async::Future<Json>::ready(normalizeEmailWhitelist(*config_->cachedGuestConfig));
  }
  return client_->limitedCall<Json>(
      [this](SharedCancelToken cancel) { return client_->requestGuestConfig(std::move(cancel)); });
}

async::Future<std::optional<Json>> PanelServices::remoteConfigJson() {
  if (!config_->currentRemoteConfig()) {
    try {
      co_await config_->loadRemoteConfig();
    } catch (const std::exception&) {
    }
  }
  const auto& current = config_->currentRemoteConfig();
  if (!current) co_return std::nullopt;
  co_return ::tessik::app::toJson(*current);
}

}  // namespace tessik::app::panel
