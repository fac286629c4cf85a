#pragma once

// The embedded proxy's steps on the app's real core: latency tests, the group choice, and the
// configuration written (YAML, protected, on a pool thread) to the same config.yaml the user's
// profile uses, then applied.

#include <functional>

#include "core/app_paths.h"
#include "core/core_controller.h"
#include "panel/embedded_proxy.h"

namespace tessik::app::panel {

EmbeddedProxyCore makeEmbeddedProxyCore(CoreController& core, const AppPaths& paths,
                                        std::function<bool()> userProxyRunning);

}  // namespace tessik::app::panel
