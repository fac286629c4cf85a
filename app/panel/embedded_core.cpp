#include "panel/embedded_core.h"

#include "core/config_file.h"

namespace tessik::app::panel {

EmbeddedProxyCore makeEmbeddedProxyCore(CoreController& core, const AppPaths& paths,
                                        std::function<bool()> userProxyRunning) {
  EmbeddedProxyCore c;
  c.userProxyRunning = std::move(userProxyRunning);
  c.testProxyDelay = [&core](std::string name, std::string url) {
    return core.testProxyDelay(std::move(name), std::move(url));
  };
  c.changeProxy = [&core](ChangeProxyParams p) { return core.changeProxy(std::move(p)); };
  c.writeConfig = [&paths](Json config) -> async::Future<void> {
    const std::string path = co_await paths.configFilePath();
    co_await writeConfigFileInBackground(path, std::move(config), true);
  };
  c.setupConfig = [&core](SetupParams p) -> async::Future<std::string> {
    const auto reply = co_await core.setupConfig(std::move(p));
    // No reply in time: the core may not have applied the file, which is not a success.
    co_return reply.value_or("the core did not answer the set-up");
  };
  c.startListenerAndWait = [&core] { return core.startListenerAndWait(); };
  c.setupQueue = &core.setupQueue();
  return c;
}

}  // namespace tessik::app::panel
