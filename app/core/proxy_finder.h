#pragma once

// A proxy rule per request ("DIRECT", or "PROXY host:port") as the toolkit's proxy factory,
// so the app's HTTP clients follow the app's proxy as it is at the time of each request.

#include <QNetworkProxyFactory>
#include <functional>
#include <string>

namespace tessik::app {

using ProxyRuleFinder = std::function<std::string(const std::string& url)>;

// The toolkit takes ownership of the factory it is given.
QNetworkProxyFactory* makeProxyRuleFactory(ProxyRuleFinder finder);
// The proxy a rule names; no proxy for "DIRECT" or anything unreadable.
QNetworkProxy proxyForRule(const std::string& rule);

}  // namespace tessik::app
