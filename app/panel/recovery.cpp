#include "panel/recovery.h"

#include "model/app_log.h"
#include "panel/panel_texts.h"

namespace tessik::app::panel {

bool isRetryableNetworkError(const TransportFailure& f) {
  switch (f.kind) {
    case FailureKind::connectionTimeout:
    case FailureKind::sendTimeout:
    case FailureKind::receiveTimeout:
    case FailureKind::connectionError:
      return true;
    default:
      return f.socketError;
  }
}

bool isSafeToResend(const TransportFailure& f) {
  return f.request.method == "GET" || !f.requestSent;
}

void PanelRecovery::install() {
  panel_.setErrorInterceptor(
      [this](TransportFailure failure) { return onPanelRequestError(std::move(failure)); });
}

TransportFailure PanelRecovery::retriesFailed(const HttpRequest& request) const {
  return TransportFailure(FailureKind::other, request, std::nullopt,
                          panelText("requestFailedRetries"));
}

async::Future<HttpResponse> PanelRecovery::onPanelRequestError(TransportFailure failure) {
  if (failure.kind == FailureKind::cancelled || !isRetryableNetworkError(failure)) throw failure;
  if (!isSafeToResend(failure)) {
    logApp("panel request not sent again: the server may have acted on it", AppLogLevel::warning);
    throw failure;
  }
  HttpRequest request = failure.request;
  co_return co_await retryPanelRequest(std::move(request), std::move(failure));
}

async::Future<HttpResponse> PanelRecovery::retryPanelRequest(HttpRequest request,
                                                             TransportFailure failure) {
  int n = request.extra.value("retryCount", 0);
  while (n < 3) {
    request.extra["retryCount"] = n + 1;
    co_await async::delay(panel_.timers(), (n + 1) * 1000);
    std::optional<TransportFailure> again;
    try {
      co_return co_await panel_.sendOnce(request);
    } catch (const TransportFailure& f) {
      again = f;
    }
    if (!isSafeToResend(*again)) throw *again;
    failure = *again;
    if (isRetryableNetworkError(*again) && n + 1 < 3) {
      ++n;
      continue;
    }
    break;
  }
  co_return co_await resolveApiBase(std::move(request), std::move(failure));
}

async::Future<HttpResponse> PanelRecovery::resolveApiBase(HttpRequest request,
                                                          TransportFailure failure) {
  if (request.extra.value("embeddedProxyRetried", false)) throw retriesFailed(request);
  if (panel_.rediscoveryRunning) {
    co_return co_await retryViaEmbeddedProxy(std::move(request), std::move(failure));
  }
  panel_.rediscoveryRunning = true;
  const std::optional<std::string> before = panel_.apiBaseUrl();
  bool found = false;
  try {
    config_.resetApiUrl();
    found = co_await config_.refreshConfigAndApiHost();
  } catch (const std::exception&) {
    found = false;
  }
  const std::optional<std::string> now = panel_.apiBaseUrl();
  if (found && now && !now->empty() && now != before) {
    panel_.applyPanelBaseUrlAndHeaders();
    co_await panel_.persistApiBaseUrl();
    HttpRequest copy = request;
    copy.baseUrl = *now;
    panel_.rediscoveryRunning = false;
    std::optional<TransportFailure> again;
    try {
      co_return co_await panel_.sendOnce(copy);
    } catch (const TransportFailure& f) {
      again = f;
    }
    if (!isSafeToResend(*again)) throw *again;
    co_return co_await retryViaEmbeddedProxy(std::move(copy), std::move(*again));
  }
  panel_.rediscoveryRunning = false;
  co_return co_await retryViaEmbeddedProxy(std::move(request), std::move(failure));
}

async::Future<HttpResponse> PanelRecovery::retryViaEmbeddedProxy(HttpRequest request,
                                                                 TransportFailure) {
  if (request.extra.value("embeddedProxyRetried", false)) throw retriesFailed(request);
  std::optional<std::string> testUrl;
  if (const auto base = panel_.apiBaseUrl(); base && !base->empty())
    testUrl = *base + "/guest/comm/config";
  const bool enabled = co_await proxy_.enableEmbeddedProxyFromConfig(testUrl);
  if (!enabled) throw retriesFailed(request);
  HttpRequest copy = request;
  copy.extra["embeddedProxyRetried"] = true;
  try {
    co_return co_await panel_.sendOnce(copy);
  } catch (const TransportFailure&) {
  }
  throw retriesFailed(copy);
}

}  // namespace tessik::app::panel
