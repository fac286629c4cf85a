#pragma once

// The panel client's parts made and joined the one way they work together: the panel client
// and the configuration service follow the embedded proxy's finder, the recovery is the panel
// client's error interceptor, the embedded proxy loads the configuration through the service
// and sets up the core through the core's set-up queue, and the session restores and clears
// the client. The shell hands over the stores, the core's steps and the navigation.
//
// Threads: the event loop's thread.

#include <memory>

#include "panel/embedded_proxy.h"
#include "panel/panel_client.h"
#include "panel/panel_session.h"
#include "panel/panel_settings.h"
#include "panel/recovery.h"
#include "panel/remote_config.h"
#include "shell/update_check.h"

namespace tessik::app::panel {

class PanelServices {
 public:
  struct Options {
    Preferences* preferences = nullptr;
    CredentialStore* secrets = nullptr;
    PanelSettings settings = PanelSettings::fromBuild();
    EmbeddedProxyCore core;
    CoreSetupQueue* setupQueue = nullptr;
    std::function<void()> navigateToLogin;
    std::function<void()> resetHomeFlags;
    std::function<void()> onSessionChange;
  };
  explicit PanelServices(Options options);

  PanelApiClient& client() { return *client_; }
  RemoteConfigService& config() { return *config_; }
  EmbeddedProxy& embeddedProxy() { return *proxy_; }
  PanelSession& session() { return *session_; }
  // The remote configuration as JSON, loaded first when none is (the update check's source).
  async::Future<std::optional<Json>> remoteConfigJson();
  // The register page's guest configuration: the one the API probe kept, else asked of the
  // panel under the request limiter; its e-mail whitelist normalised either way.
  async::Future<Json> getGuestConfig();
  // The update check's sources in their order, the build's version, and the panel's HTTP
  // client (the embedded proxy's finder, the app's user agent).
  shell::UpdateChecker::Options updateCheckerOptions();

 private:
  Options options_;
  std::unique_ptr<EmbeddedProxy> proxy_;
  std::unique_ptr<PanelApiClient> client_;
  std::unique_ptr<RemoteConfigService> config_;
  std::unique_ptr<PanelRecovery> recovery_;
  std::unique_ptr<PanelSession> session_;
  HttpService updateHttp_;
};

}  // namespace tessik::app::panel
