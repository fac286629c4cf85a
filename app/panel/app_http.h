#pragma once

// The app's own traffic follows the app's own proxy: while the user's proxy runs, requests go
// through the core's mixed port, otherwise direct; 127.0.0.1 (the helper service, the core's
// controller) is never proxied. Subscription downloads announce the subscription user agent,
// which the engine setting "global-ua" overrides.
//
// Threads: the event loop's thread.

#include <functional>
#include <optional>
#include <string>

#include "core/http_service.h"

namespace tessik::app::panel {

// The app's version, from the build.
std::string appVersion();

struct AppProxyState {
  std::function<std::int64_t()> mixedPort;
  std::function<bool()> running;
};

std::string findProxyForAppRequest(const std::string& url, const AppProxyState& state);
// "Ostrel/v<version> quillor Platform/windows".
std::string defaultSubscriptionUserAgent(const std::string& version);
// A non-blank "global-ua" (trimmed), else the default (trimmed).
std::string subscriptionUserAgent(const std::optional<std::string>& globalUa,
                                  const std::string& version);

// The plain client: the app's finder and the app user agent. The subscription client: the
// app's finder and the subscription user agent in force when each request is sent.
void configurePlainClient(HttpService& plain, AppProxyState state);
void configureSubscriptionClient(HttpService& subscription, AppProxyState state,
                                 std::function<std::optional<std::string>()> globalUa,
                                 std::string version);

}  // namespace tessik::app::panel
