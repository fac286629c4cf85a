#pragma once

// The app's running life between its first frame and its exit: the remote configuration kept
// in step with the service, the start-up work after the first frame, the profile auto-update
// every 1200 s, and the ordered exit when the root goes.
//
// Threads: the event loop's thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/async.h"
#include "model/json.h"
#include "model/profile.h"
#include "model/timers.h"

namespace tessik::app::shell {

// The service's remote configuration as the shell sees it: the panel's RemoteConfigService
// (app/panel) sets it on every load and clears it on every reset.
class RemoteConfigService {
 public:
  using ListenerId = std::uint64_t;
  ListenerId addListener(std::function<void()> listener);
  void removeListener(ListenerId id);
  const std::optional<Json>& current() const { return current_; }
  // Every listener hears of it, a cleared configuration too.
  void set(std::optional<Json> config);

 private:
  std::optional<Json> current_;
  ListenerId next_ = 0;
  std::map<ListenerId, std::function<void()>> listeners_;
};

class RootLifecycle {
 public:
  static constexpr std::int64_t kAutoUpdateMs = 1200 * 1000;

  struct Hooks {
    std::shared_ptr<Timers> timers;
    RemoteConfigService* remoteConfig = nullptr;
    // The readers of the remote configuration read it again.
    std::function<void()> invalidateRemoteConfig;
    // Runs the callback once the next frame is on screen.
    std::function<void(std::function<void()>)> afterFirstFrame;
    // The start-up work of the mounted app (controller attached, core connected, ...).
    std::function<async::Future<void>()> initOnMount;
    std::function<async::Future<void>()> autoUpdateProfiles;
    // Starts the ordered exit; not waited for.
    std::function<void()> startExit;
  };

  explicit RootLifecycle(Hooks hooks);
  ~RootLifecycle();
  RootLifecycle(const RootLifecycle&) = delete;
  RootLifecycle& operator=(const RootLifecycle&) = delete;

  void start();
  // Listener removed, timer cancelled, exit started; once.
  void dispose();

  bool mounted() const { return mounted_; }
  bool autoUpdateArmed() const { return timer_.has_value(); }

 private:
  void armProfileAutoUpdate();

  Hooks hooks_;
  bool mounted_ = false;
  bool disposed_ = false;
  std::optional<RemoteConfigService::ListenerId> listener_;
  std::optional<Timers::Id> timer_;
  // Callbacks still pending (first frame, a pass in flight) hold this weakly: they do nothing
  // once the root is gone.
  std::shared_ptr<RootLifecycle*> self_;
};

// The profiles due for an update at `now`, in list order: auto-update on, a URL, and no last
// update or one whose period has run out (strictly before now).
std::vector<Profile> dueProfiles(const std::vector<Profile>& profiles, DateTime now);

// Updates the due profiles one after another; a failure is logged and the next one goes on.
async::Future<void> autoUpdateProfiles(std::vector<Profile> profiles, DateTime now,
                                       std::function<async::Future<void>(Profile)> update);

}  // namespace tessik::app::shell
