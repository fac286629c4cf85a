#pragma once

// The embedded fall-back proxy: a minimal engine configuration of the app's own core that
// routes through the proxies named in the remote configuration, used when the panel cannot be
// reached directly. Panel and configuration requests go through its mixed port while it is
// enabled (`findProxyForPanelRequest`).
//
// Its set-up writes the same config.yaml as the user's profile, so it runs through the core's
// set-up queue one at a time with the app's own set-up; `coreHoldsEmbeddedConfig` tells the
// app's next start that the user's profile must be applied again first.
//
// Threads: the event loop's thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/setup_queue.h"
#include "model/core_messages.h"
#include "model/panel_records.h"

namespace tessik::app::panel {

inline constexpr std::uint16_t kEmbeddedMixedPort = 7892;

// The core controller's set-up queue (app/core), shared with the app's own set-up.
using app::CoreSetupQueue;

// The core's steps the embedded proxy takes, as the core controller offers them.
struct EmbeddedProxyCore {
  std::function<bool()> userProxyRunning;
  std::function<async::Future<Delay>(std::string proxyName, std::string testUrl)> testProxyDelay;
  std::function<async::Future<std::string>(ChangeProxyParams)> changeProxy;
  // Encodes the configuration as YAML, protects it and writes config.yaml.
  std::function<async::Future<void>(Json config)> writeConfig;
  // "" on success, else the core's error text.
  std::function<async::Future<std::string>(SetupParams)> setupConfig;
  std::function<async::Future<bool>()> startListenerAndWait;
  // The queue of the app's own set-ups; none: the embedded proxy's `Options::queue`.
  CoreSetupQueue* setupQueue = nullptr;
};

class EmbeddedProxy {
 public:
  struct Options {
    EmbeddedProxyCore core;
    CoreSetupQueue* queue = nullptr;
    std::string connectivityUrl;
    // Loads the remote configuration when none is current.
    std::function<std::optional<RemoteAppConfig>()> currentConfig;
    std::function<async::Future<RemoteAppConfig>()> loadConfig;
    std::uint16_t mixedPort = kEmbeddedMixedPort;
  };
  explicit EmbeddedProxy(Options options);

  bool enabled() const { return enabled_; }
  std::uint16_t mixedPort() const { return options_.mixedPort; }
  // "DIRECT" for 127.0.0.1, "PROXY localhost:<port>" while enabled, else "DIRECT".
  std::string findProxyForPanelRequest(const std::string& url) const;

  async::Future<bool> enableEmbeddedProxyFromConfig(std::optional<std::string> testUrl,
                                                    std::optional<RemoteAppConfig> config = {});
  async::Future<bool> enableEmbeddedProxy(std::vector<Json> proxies,
                                          std::optional<std::string> testUrl);
  void disableEmbeddedProxy() { enabled_ = false; }
  async::Future<void> setupEmbeddedProxyRuntime(std::vector<Json> proxies,
                                                std::vector<std::string> names);
  async::Future<std::optional<std::string>> pickFastestProxy(std::vector<std::string> names,
                                                             std::optional<std::string> testUrl);

  // Whether config.yaml now holds the embedded configuration, not the user's profile (the
  // queue's mark, which the app's set-up clears, when there is a queue).
  bool coreHoldsEmbeddedConfig() const {
    return options_.queue ? options_.queue->holdsForeignConfig() : holdsEmbedded_;
  }
  // The app applied the user's profile again (without a queue to say so).
  void userConfigApplied() {
    holdsEmbedded_ = false;
    if (options_.queue) options_.queue->setHoldsForeignConfig(false);
    lastApplied_.reset();
  }
  int configWrites = 0;

 private:
  async::Future<void> applyRuntime(std::vector<Json> proxies, std::vector<std::string> names);
  Options options_;
  bool enabled_ = false;
  bool holdsEmbedded_ = false;
  std::optional<std::string> lastApplied_;
};

// The embedded engine configuration, keys in their order.
Json embeddedConfig(const std::vector<Json>& proxies, const std::vector<std::string>& names,
                    std::uint16_t mixedPort);

}  // namespace tessik::app::panel
