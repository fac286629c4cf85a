#pragma once

// The app's operations around the core: connecting, initialising and restarting it, TUN
// through the helper service, the setup that writes config.yaml and sends "setupConfig",
// starting and stopping the proxy with its periodic tasks, and pushing changed engine
// settings. One object for the process; the shell creates it with its services.
//
// Threads: the event loop's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_paths.h"
#include "core/async.h"
#include "core/core_controller.h"
#include "core/core_events.h"
#include "core/helper_service.h"
#include "core/override_script.h"
#include "model/state.h"

namespace tessik::app {

class CredentialStore;
class MessageLayer;
class Preferences;

// How the core's answer begins when the TUN it was asked for did not start.
inline constexpr std::string_view kTunStartFailure = "Start TUN listening error: ";
// The log lines and requests a profile switch starts afresh keep at most this many; the lists
// made at start keep 1000.
inline constexpr std::size_t kSwitchedListCapacity = 500;

class CoreRuntime {
 public:
  using Task = std::function<async::Future<void>()>;

  struct Options {
    state::Container* container = nullptr;
    AppPaths* paths = nullptr;
    Preferences* preferences = nullptr;
    CredentialStore* credentials = nullptr;
    MessageLayer* messages = nullptr;  // none: nothing is shown
    HelperServiceClient* helper = nullptr;
    // Only a core the helper started (as root) may open the TUN device: without a helper the
    // TUN switch is kept but not handed to the core, and a toast says why. Off: the switch is
    // handed to whatever core runs (tests with a stand-in core).
    bool tunNeedsHelper = false;
    // The catalogue's text of a key in the app's language (the key itself by default).
    std::function<std::string(const std::string& key)> text = [](const std::string& key) {
      return key;
    };
    CoreProgram core;
    std::string appVersion = "1.0.0";
    std::string assetsDir;  // "assets/data/<name>" lives under it; empty: no geo data ships
    std::function<void(int)> exitProcess;
    std::shared_ptr<Timers> timers;
    std::int64_t connectTimeoutMs = 10000;
    // How long the setup waits for the core to read the profile and to take the new file: a
    // core that stopped answering fails the setup instead of holding it for minutes.
    std::int64_t setupCallTimeoutMs = 60000;
  };
  explicit CoreRuntime(Options options);
  ~CoreRuntime();

  CoreController& controller() { return *controller_; }
  CoreEventDispatcher& dispatcher() { return dispatcher_; }
  GroupUpdater& groups() { return groups_; }
  ScriptRuntime& scripts() { return scripts_; }

  // The shell's plain objects: the app's event listener and the reactions of the root
  // observer (profile switch, engine-setting changes, log collection).
  void attachObservers();

  // ---- core process ----
  async::Future<void> connectCore();
  async::Future<void> initCoreIfNeeded();
  async::Future<void> restartCore(bool isStart = false);
  async::Future<Result<bool>> updateTun(bool enable);
  // Copies the geo data files the build ships into the home directory, once.
  async::Future<void> copyGeoFiles();

  // ---- setup ----
  async::Future<bool> waitSetupGate();
  async::Future<void> setupCore(std::function<void()> afterSetupSent = {});
  async::Future<Json> buildCoreConfig(KorvexConfig real, SetupState setupState);
  async::Future<void> refreshExternalProviders();

  // ---- proxy ----
  // The start decision once the core is connected and initialised: the proxy starts when the
  // setting autoRun asks for it (or it runs already), else only the profile is applied.
  async::Future<void> initStatus();
  // The end of the initialisation after the first frame: `initStatus`, then `initProvider`
  // is set, from which on Start, a profile switch and a start after Stop all apply.
  async::Future<void> finishInit();
  // Why a Start now would not start the proxy (a catalogue key), or none.
  std::optional<std::string> startBlocker() const;
  // The user's Start or Stop: one that comes while the initialisation still runs is carried
  // out when it has finished (the last one wins), and the future ends then.
  async::Future<void> requestStatusChange(bool isStart);
  async::Future<void> handleStatusChange(bool isStart, bool isInit = false);
  // False when the setup failed (shown to the user already).
  async::Future<bool> applyProfile(bool force = false, bool silence = false,
                                   std::function<void()> afterSetupSent = {});
  void scheduleApplyProfile(bool force = false, bool silence = false);
  void scheduleCoreConfigUpdate();
  async::Future<void> applyUpdateParams();
  // Runs the task and reports its failure (log, and a toast when silent, else a dialog).
  async::Future<bool> safeRun(Task task, std::optional<std::string> title = {}, bool silence = true,
                              std::function<void()> onStart = {}, std::function<void()> onEnd = {});

  // ---- periodic tasks ----
  async::Future<void> startPeriodicTasks(std::vector<Task> tasks);
  async::Future<void> runPeriodicTasks(std::optional<std::vector<Task>> tasks);
  void stopPeriodicTasks();
  async::Future<void> runTimeTask();
  async::Future<void> trafficTask();
  std::vector<Task> defaultTasks();

  // The exit path's destroy with its limit: a core that outlives it is killed.
  async::Future<void> destroyCore(std::int64_t limitMs = 2000);

 private:
  async::Future<void> applyProfileTask(std::function<void()> afterSetupSent);
  // The set-up queue's turn of `setupCore`: the configuration awaited, config.yaml written,
  // then "setupConfig" sent.
  async::Future<void> writeAndSendSetup(std::string path, async::Future<Json> built,
                                        bool hasProfile, std::function<void()> afterSetupSent,
                                        std::shared_ptr<std::optional<std::string>> answer);
  async::Future<Result<bool>> moveCoreToHelper();
  async::Future<void> runSlowTasks();
  async::Future<void> stopCoreUpdates();
  async::Future<void> abandonStart();
  void startFastTimer();
  void startSlowTimer();
  void toast(const std::string& text);
  // TUN did not come up: off in the running core's settings and in the user's switch; `why`
  // (when not empty) is shown.
  void turnTunOff(const std::string& why);

  Options options_;
  state::Container& c_;
  std::unique_ptr<CoreController> controller_;
  CoreEventDispatcher dispatcher_;
  GroupUpdater groups_;
  ScriptRuntime scripts_;
  std::unique_ptr<CoreObserver> observer_;
  std::vector<state::Subscription> subscriptions_;

  // The profile of the last setup state seen with data: a switch goes through a loading state
  // (none) on its way to the new profile's, and only the arrival counts.
  std::optional<std::optional<Int>> setupProfileId_;
  // What the user asked for before the initialisation finished, and who waits for it.
  std::optional<bool> wantedAfterInit_;
  std::optional<async::Promise<void>> afterInit_;
  std::optional<std::int64_t> runStartTime_;
  std::vector<Task> fastTasks_;
  std::vector<Task> slowTasks_;
  std::optional<Timers::Id> fastTimer_;
  std::optional<Timers::Id> slowTimer_;
  bool tasksStarting_ = false;
  bool slowTasksRunning_ = false;
  // A start is only reported once a profile went through: until then a failed setup undoes it.
  bool startUnconfirmed_ = false;
  // Bumped by every stop, so a start still waiting on "startListener" does not start the
  // periodic tasks after it.
  std::uint64_t startGeneration_ = 0;
  std::optional<async::Future<void>> periodicStart_;
  // Callers that turn TUN on while the core is being moved to the helper share that move:
  // one installation, one restart.
  std::optional<async::Future<Result<bool>>> movingToHelper_;
  // The toast of a TUN without a helper was shown for the switch as it stands.
  bool tunRefusedShown_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Waits until a provider's value passes `ready` (an AsyncValue with data, ...).
template <class T>
async::Future<T> waitForValue(state::Container& c, const state::Provider<T>& p,
                              std::function<bool(const T&)> ready) {
  T now = c.read(p);
  if (ready(now)) return async::Future<T>::ready(std::move(now));
  async::Promise<T> done;
  auto sub = std::make_shared<state::Subscription>();
  *sub = c.listen<T>(p, [done, ready, sub](const std::optional<T>&, const T& next) {
    if (done.done() || !ready(next)) return;
    done.set(next);
  });
  // The subscription lives until the value came.
  done.future().then([sub](const auto&) { sub->cancel(); });
  return done.future();
}

}  // namespace tessik::app
