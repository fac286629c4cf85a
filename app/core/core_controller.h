#pragma once

// The app's facade over the core: one operation per action the app sends. A call never fails
// because of the core: no connection, no reply in time or a stop while waiting yield the
// operation's default (false, "", an empty record, a Delay of -1).
//
// Threads: the event loop's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core_connection.h"
#include "core/setup_queue.h"

namespace tessik::app {

inline constexpr std::int64_t kDelayTestTimeoutMs = 12000;
inline constexpr std::int64_t kDelayCallTimeoutMs = 18000;

class CoreController {
 public:
  explicit CoreController(CoreConnection::Options options);

  CoreConnection& connection() { return *connection_; }
  // Every writer of config.yaml that then sends "setupConfig" goes through it.
  CoreSetupQueue& setupQueue() { return setupQueue_; }

  async::Future<bool> getIsInit();
  async::Future<bool> initKorvex(InitParams params);
  // `afterSent` runs right after the action is written, before the reply. None when no reply
  // came in time: the core may not have applied the file, which is not a success.
  async::Future<std::optional<std::string>> setupConfig(SetupParams params,
                                                        std::function<void()> afterSent = {},
                                                        std::optional<std::int64_t> timeoutMs = {});
  async::Future<std::string> sendUpdateConfig(UpdateParams params);
  // The profile as the core parsed it, with its rule list under "rules". Raises the core's
  // message when it could not parse the file, and an error when no reply came.
  async::Future<Json> getProfileConfig(std::string profilePath,
                                       std::optional<std::int64_t> timeoutMs = {});
  async::Future<std::string> validateConfig(std::string path);
  async::Future<ProxiesData> getProxies();
  async::Future<std::string> changeProxy(ChangeProxyParams params);
  async::Future<Delay> testProxyDelay(std::string proxyName, std::string testUrl);
  async::Future<Traffic> getTrafficFromCore(bool onlyStatisticsProxy);
  async::Future<Traffic> getTotalTrafficFromCore(bool onlyStatisticsProxy);
  void resetTraffic();
  async::Future<bool> startListenerAndWait();
  // "startListener" with its answer: none when every listener asked for runs (or no answer
  // came), else the core's text of what did not start ("Start TUN listening error: ...").
  async::Future<std::optional<std::string>> startListenerWithFailure();
  async::Future<bool> stopListener();
  async::Future<bool> sendResetConnections();
  async::Future<bool> sendCloseConnections();
  async::Future<std::optional<ExternalProvider>> getExternalProvider(std::string name);
  async::Future<std::vector<ExternalProvider>> getExternalProviders();
  async::Future<std::string> updateGeoData(UpdateGeoDataParams params);
  async::Future<std::string> deleteFile(std::string path);
  async::Future<bool> crash();
  void startLog();
  void stopLog();

  // Starts the core (see CoreConnection::startCore); "" on success, else why not.
  async::Future<std::string> startCore(bool viaHelper, std::string homeDir);
  async::Future<bool> stop(bool wait) { return connection_->stop(wait); }
  async::Future<bool> destroy() { return connection_->destroy(); }
  bool isCoreConnected() const { return connection_->isCoreConnected(); }

 private:
  async::Future<bool> flagCall(ActionMethod method, Json data = nullptr);
  async::Future<std::string> textCall(ActionMethod method, Json data,
                                      std::function<void()> afterSent = {},
                                      std::optional<std::int64_t> timeoutMs = {});
  async::Future<Traffic> trafficCall(ActionMethod method, bool onlyStatisticsProxy);

  std::unique_ptr<CoreConnection> connection_;
  CoreSetupQueue setupQueue_;
};

// Decodes a JSON text, off the event loop when it is long; raises when it is not JSON.
async::Future<Json> decodeJson(std::string text);

}  // namespace tessik::app
