#pragma once

// Recovery of a panel request that failed on the network: up to three re-sends after 1, 2 and
// 3 s, one re-discovery of the API base with a send to the new base, one send through the
// embedded proxy; then the request fails with the "retried 3 times" failure.
//
// A request is sent again only when that cannot act twice: a GET always, any other method only
// when nothing of it reached the server (refused, or the connect time-out); a POST cut after it
// was written (an order, a checkout, a transfer) fails at once instead.
//
// Threads: the event loop's thread.

#include "panel/embedded_proxy.h"
#include "panel/panel_client.h"
#include "panel/remote_config.h"

namespace tessik::app::panel {

bool isRetryableNetworkError(const TransportFailure& failure);
// Whether sending it again cannot repeat what the server already did.
bool isSafeToResend(const TransportFailure& failure);

class PanelRecovery {
 public:
  PanelRecovery(PanelApiClient& panel, RemoteConfigService& config, EmbeddedProxy& proxy)
      : panel_(panel), config_(config), proxy_(proxy) {}
  // Becomes the panel client's error interceptor.
  void install();
  async::Future<HttpResponse> onPanelRequestError(TransportFailure failure);

 private:
  async::Future<HttpResponse> retryPanelRequest(HttpRequest request, TransportFailure failure);
  async::Future<HttpResponse> resolveApiBase(HttpRequest request, TransportFailure failure);
  async::Future<HttpResponse> retryViaEmbeddedProxy(HttpRequest request, TransportFailure failure);
  TransportFailure retriesFailed(const HttpRequest& request) const;

  PanelApiClient& panel_;
  RemoteConfigService& config_;
  EmbeddedProxy& proxy_;
};

}  // namespace tessik::app::panel
