#pragma once

// The app's one way out: the window hidden, the tray icon gone, the desktop's proxy setting
// restored, the core destroyed and the helper told to shut down, all at once and each within
// its own limit; then queued settings and database writes reach the disk and the process ends.
// A step that hangs holds nothing: the exit's deadline ends it.
//
// Threads: the event loop's thread.

#include <functional>
#include <memory>

#include "core/async.h"
#include "model/timers.h"
#include "shell/ordered_exit.h"

namespace tessik::app::root {

class AppExit {
 public:
  // What the exit acts on (the root's parts in the app, fakes in tests).
  struct Parts {
    // Before any step: nothing may start new work (the flags, the managers, the dispatcher).
    std::function<void()> closeFirst;
    std::function<void()> hideWindow;
    std::function<void()> destroyTray;
    // True when the desktop's setting was restored and read back.
    std::function<async::Future<bool>()> stopSystemProxy;
    // The guard may go without restoring (only after a restore that was read back).
    std::function<void()> releaseGuard;
    std::function<async::Future<void>()> destroyCore;
    std::function<async::Future<void>()> shutdownHelper;
    // Pending settings, the preferences file and the database, in this order.
    std::function<void()> flush;
    std::function<void()> endProcess;
  };
  // Limits of the steps, in milliseconds.
  static constexpr std::int64_t kHideMs = 500;
  static constexpr std::int64_t kTrayMs = 800;
  static constexpr std::int64_t kStopProxyMs = 2000;
  static constexpr std::int64_t kCoreMs = 2000;
  static constexpr std::int64_t kHelperMs = 1000;

  AppExit(std::shared_ptr<Timers> timers, Parts parts);
  // The first call starts the exit; later ones do nothing.
  void handleExit() { exit_->handleExit(); }
  bool exiting() const { return exit_->exiting(); }
  const std::vector<std::string>& timedOut() const { return exit_->timedOut(); }

 private:
  Parts parts_;
  std::unique_ptr<shell::OrderedExit> exit_;
};

}  // namespace tessik::app::root
