#pragma once

// The remote client configuration and the discovery of the panel's API base. The app carries
// no panel address: it asks its configuration sources (URLs, or DNS names read over
// DNS-over-HTTPS) all at once, probes each arriving configuration's "hosts", and the first host
// that answers becomes the panel client's API base. The configuration names the hosts that get
// the user's password and token, so a source, resolver or host over plain "http://" is used
// only on 127.0.0.0/8, and a host without a scheme is tried over https.
//
// Threads: the event loop's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "model/panel_records.h"
#include "panel/http_client.h"
#include "panel/panel_client.h"
#include "panel/panel_settings.h"
#include "shell/root_lifecycle.h"

namespace tessik::app::panel {

inline constexpr const char* kConfigErrorCode = "CONFIG_ERROR";
inline constexpr const char* kApiHostErrorCode = "API_HOST_ERROR";
inline constexpr const char* kUnknownErrorCode = "UNKNOWN_ERROR";

// The JSON object a payload holds: a map, or JSON text, or Base64 of the JSON text.
std::optional<Json> decodeConfigPayload(const Json& value);
// The TXT records (type 16) of a DNS JSON answer joined, quotes and blanks removed.
std::optional<std::string> joinTxtAnswer(const Json& answer);
// The API base a probe tries for a host candidate ("" when none): trimmed, one "/" off, and
// "/api/v1" when it names no path; https when it names no scheme.
std::string probeBaseFor(const std::string& candidate);
// Whether a URL may carry the panel's secrets: https, or http on 127.0.0.0/8.
bool isTrustedTransport(const std::string& url);

class RemoteConfigService {
 public:
  struct Options {
    PanelApiClient* panel = nullptr;
    PanelSettings settings;
    // The embedded proxy's finder (all requests of this service follow it).
    ProxyFinder proxyFinder;
    std::shared_ptr<Timers> httpTimers;
    // The embedded proxy (set by its owner): enable for a test URL and a configuration, and
    // disable.
    std::function<async::Future<bool>(std::optional<std::string>, std::optional<RemoteAppConfig>)>
        enableEmbeddedProxy;
    std::function<void()> disableEmbeddedProxy;
  };
  explicit RemoteConfigService(Options options);

  // The shell's holder: every set or cleared configuration reaches its listeners (as the
  // record's JSON).
  shell::RemoteConfigService& notifier() { return notifier_; }
  const std::optional<RemoteAppConfig>& currentRemoteConfig() const { return current_; }
  HttpClient& http() { return *http_; }
  const PanelSettings& settings() const { return options_.settings; }
  void setEmbeddedProxy(decltype(Options::enableEmbeddedProxy) enable,
                        std::function<void()> disable) {
    options_.enableEmbeddedProxy = std::move(enable);
    options_.disableEmbeddedProxy = std::move(disable);
  }

  async::Future<RemoteAppConfig> loadRemoteConfig();
  async::Future<bool> refreshConfigAndApiHost();
  async::Future<std::optional<std::string>> resolveApiHost();
  async::Future<std::optional<std::string>> probeApiHosts(RemoteAppConfig config);
  async::Future<std::optional<std::string>> probeApiHost(std::string candidate,
                                                         RemoteAppConfig config);
  // The base when its guest configuration answers 200; fails otherwise.
  async::Future<std::string> fetchGuestConfigFromHost(std::string base);
  void resetApiUrl();

  // The TXT payload of a name from both resolvers, the first that decodes (a map) wins.
  async::Future<std::optional<Json>> lookupTxtPayload(std::string name);
  // The "More" page's link document from a DNS name's TXT records (the map the page's reader
  // takes): each resolver asked with a client of its own (8 s to connect and send, 10 s to
  // receive), without the app's user agent.
  async::Future<std::optional<Json>> lookupMoreLinksTxt(std::string name);

  std::optional<std::string> configErrorCode;
  std::optional<std::string> lastProbeError;
  std::optional<std::string> discoveredApiHost;
  std::optional<Json> cachedGuestConfig;
  // Requests made to the sources since start (tests read it).
  int sourceRequests = 0;

 private:
  struct Race;
  async::Future<RemoteAppConfig> fetchRemoteConfigFromSources();
  async::Future<void> onConfigAnswer(std::shared_ptr<Race> race,
                                     std::optional<RemoteAppConfig> config);
  async::Future<std::optional<RemoteAppConfig>> fetchConfigFromSource(std::string url);
  async::Future<std::optional<Json>> queryDohTxt(std::string name, std::string resolverUrl);
  async::Future<std::optional<Json>> queryMoreLinksTxt(std::string resolverUrl, bool acceptHeader);
  void setCurrent(std::optional<RemoteAppConfig> config);
  HttpRequest requestFor(std::string url);

  Options options_;
  std::unique_ptr<HttpClient> http_;
  SharedCancelToken cancel_ = std::make_shared<CancelToken>();
  std::optional<RemoteAppConfig> current_;
  std::optional<async::Future<RemoteAppConfig>> inFlight_;
  std::uint64_t loadGeneration_ = 0;
  shell::RemoteConfigService notifier_;
};

// The configuration record read from a payload map; none when the record cannot read it.
std::optional<RemoteAppConfig> configFromPayload(const Json& map);

}  // namespace tessik::app::panel
