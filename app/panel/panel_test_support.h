#pragma once

// Shared by the panel tests: running a future to its end on the event loop and reading its
// outcome as text.

#include <gtest/gtest.h>

#include <QDir>
#include <algorithm>
#include <string>
#include <vector>

#include "core/app_paths.h"
#include "core/async.h"
#include "core/core_controller.h"
#include "panel/panel_client.h"
#include "testing/test_util.h"

namespace tessik::app::panel::testsupport {

// The future's value, or "ERR: " and its failure text; "PENDING" when it did not end in time.
template <class T, class F>
std::string outcome(async::Future<T> f, F show, int timeoutMs = 15000) {
  if (!app::testing::waitFor([&] { return f.ready(); }, timeoutMs)) return "PENDING";
  if (f.failed()) {
    f.ignoreFailure();
    return "ERR: " + async::errorText(f.error());
  }
  if constexpr (std::is_void_v<T>) {
    return "OK";
  } else {
    return show(f.get());
  }
}
inline std::string outcome(async::Future<void> f, int timeoutMs = 15000) {
  return outcome(std::move(f), 0, timeoutMs);
}

// The embedded proxy's configuration keys, in the order config.yaml holds them.
inline const std::vector<std::string> kEmbeddedKeys = {
    "mixed-port",    "allow-lan",           "mode",    "log-level",    "ipv6", "tcp-concurrent",
    "unified-delay", "external-controller", "proxies", "proxy-groups", "rules"};

// The top-level keys of a YAML text in their order (lines that start with a key).
inline std::vector<std::string> topLevelKeys(const std::string& yaml) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (at < yaml.size()) {
    const std::size_t end = std::min(yaml.find('\n', at), yaml.size());
    const std::string line = yaml.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (!line.empty() && line[0] != ' ' && line[0] != '-' && line[0] != '#' &&
        colon != std::string::npos) {
      keys.push_back(line.substr(0, colon));
    }
    at = end + 1;
  }
  return keys;
}

// tessikCore started and initialised with its home directory under the test's own.
struct StartedCore {
  explicit StartedCore(std::string homeDir) : home(std::move(homeDir)) {
    QDir().mkpath(QString::fromStdString(home));
    paths.completeSupport(home);
    CoreConnection::Options co;
    co.timers = makeEventLoopTimers();
    co.program = {TESSIK_CORE_PATH, {}};
    core = std::make_unique<CoreController>(co);
  }
  // "yes", or why not.
  std::string start() {
    const std::string started =
        outcome(core->startCore(false, home), [](const std::string& s) { return s; });
    if (!started.empty()) return started;
    InitParams init;
    init.homeDir = home;
    return outcome(core->initKorvex(init), [](bool b) { return std::string(b ? "yes" : "no"); });
  }
  std::string home;
  AppPaths paths;
  std::unique_ptr<CoreController> core;
};

}  // namespace tessik::app::panel::testsupport
