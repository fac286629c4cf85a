#include "core/core_runtime.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/atomic_file.h"
#include "core/config_file.h"
#include "core/debouncer.h"
#include "core/engine_keys.h"
#include "core/landing_proxy.h"
#include "core/message_layer.h"
#include "model/app_log.h"
#include "model/providers.h"

namespace tessik::app {

using namespace providers;

namespace {

constexpr std::int64_t kConnectCoreFloorMs = 300;
constexpr std::int64_t kFastPeriodMs = 1000;
constexpr std::int64_t kSlowPeriodMs = 2000;
constexpr const char* kGeoFiles[] = {"GEOIP.ovreldb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb"};

// Clears a "running" flag when a task ends, unless its owner went first.
struct FlagReset {
  bool& flag;
  std::weak_ptr<bool> alive;
  ~FlagReset() {
    if (!alive.expired()) flag = false;
  }
};

std::optional<std::string> readScriptContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

CoreRuntime::CoreRuntime(Options options)
    : options_(std::move(options)),
      c_(*options_.container),
      controller_(std::make_unique<CoreController>(CoreConnection::Options{
          options_.timers ? options_.timers : options_.container->read(timersProvider),
          options_.core, options_.helper, [this](CoreEvent e) { dispatcher_.add(std::move(e)); },
          options_.exitProcess, options_.connectTimeoutMs})),
      groups_(c_, *controller_) {
  if (!options_.timers) options_.timers = c_.read(timersProvider);
  // Whether the core runs through the helper is this object's state: it must not fall back to
  // false whenever no screen happens to show it.
  subscriptions_.push_back(
      c_.listen<bool>(realTunEnableProvider, [](const std::optional<bool>&, const bool&) {}));
}

CoreRuntime::~CoreRuntime() {
  *alive_ = false;
  stopPeriodicTasks();
  subscriptions_.clear();
  observer_.reset();
  dispatcher_.close();
}

void CoreRuntime::toast(const std::string& text) {
  if (!text.empty() && options_.messages) options_.messages->showToast(text);
}

void CoreRuntime::turnTunOff(const std::string& why) {
  c_.set(realTunEnableProvider, false);
  if (c_.read(patchKorvexConfigProvider).tun.enable) {
    c_.update(patchKorvexConfigProvider, [](const KorvexConfig& k) {
      return copyWith(k, set(&KorvexConfig::tun, copyWith(k.tun, set(&Tun::enable, false))));
    });
  }
  toast(why);
}

void CoreRuntime::attachObservers() {
  observer_ =
      std::make_unique<CoreObserver>(c_, *controller_, dispatcher_, groups_, options_.messages);
  setupProfileId_.reset();
  if (const auto now = c_.read(currentSetupStateProvider)) setupProfileId_ = now->profileId;
  subscriptions_.push_back(c_.listen<std::optional<SetupState>>(
      currentSetupStateProvider, [this](const std::optional<std::optional<SetupState>>&,
                                        const std::optional<SetupState>& after) {
        // None: the new profile's state is still loading. The switch is applied once, when it
        // has arrived.
        if (!after) return;
        const bool changed = !setupProfileId_ || !valueEquals(*setupProfileId_, after->profileId);
        setupProfileId_ = after->profileId;
        if (!c_.read(initProvider)) return;
        if (!changed) {
          // The same profile with other added rules, script or DNS settings: the core takes
          // them once a burst of edits has settled, and only when the setup would differ from
          // the one it runs. A DNS change is set up even while the proxy is stopped.
          const auto& last = globalState().lastSetupState;
          const bool dnsChanged =
              last && (after->overrideDns != last->overrideDns ||
                       (after->overrideDns && !valueEquals(after->dns, last->dns)));
          if (runStartTime_ || dnsChanged) scheduleApplyProfile();
          return;
        }
        c_.set(delayDataSourceProvider, DelayMap{});
        applyProfile(true).ignoreFailure();
        c_.set(logsProvider, BoundedList<Log>(kSwitchedListCapacity));
        c_.set(requestsProvider, BoundedList<TrackerInfo>(kSwitchedListCapacity));
      }));
  subscriptions_.push_back(c_.listen<UpdateParams>(
      updateParamsProvider, [this](const std::optional<UpdateParams>&, const UpdateParams&) {
        scheduleCoreConfigUpdate();
      }));
  subscriptions_.push_back(c_.listen<AppSettingProps>(
      appSettingProvider,
      [this](const std::optional<AppSettingProps>& before, const AppSettingProps& after) {
        if (before && before->openLogs == after.openLogs) return;
        if (after.openLogs) {
          controller_->startLog();
        } else {
          controller_->stopLog();
        }
      }));
}

// ---- core process ----------------------------------------------------------------------------

async::Future<void> CoreRuntime::connectCore() {
  std::weak_ptr<bool> alive = alive_;
  c_.set(coreStatusProvider, CoreStatus::connecting);
  const std::string home = co_await options_.paths->homeDirectory();
  auto started = controller_->startCore(c_.read(realTunEnableProvider), home);
  auto floor = async::delay(*options_.timers, kConnectCoreFloorMs);
  co_await async::whenAll(started, floor);
  if (alive.expired()) co_return;
  const std::string text = started.get();
  if (!text.empty()) {
    c_.set(coreStatusProvider, CoreStatus::disconnected);
    toast(text);
    co_return;
  }
  c_.set(coreStatusProvider, CoreStatus::connected);
}

async::Future<void> CoreRuntime::copyGeoFiles() {
  const std::string home = co_await options_.paths->homeDirectory();
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  for (const char* name : kGeoFiles) {
    const std::string target = joinPath(home, name);
    if (std::filesystem::exists(target)) continue;
    const std::string asset = options_.assetsDir.empty()
                                  ? ""
                                  : joinPath(joinPath(options_.assetsDir, "assets/data"), name);
    if (asset.empty() || !std::filesystem::exists(asset)) {
      logApp(std::string("geo data file not shipped with this build, skipped: ") + name,
             AppLogLevel::info);
      continue;
    }
    std::filesystem::copy_file(asset, target, ec);
    if (ec) {
      // The core cannot run its rules without its data; a failure, not a regular exit.
      logApp("cannot copy " + asset + " to " + target + ": " + ec.message(), AppLogLevel::error);
      if (options_.exitProcess) options_.exitProcess(1);
      co_return;
    }
  }
}

async::Future<void> CoreRuntime::initCoreIfNeeded() {
  const bool isInit = co_await controller_->getIsInit();
  const Int version = c_.read(versionProvider);
  if (isInit) {
    co_await groups_.updateGroups();
    co_return;
  }
  co_await copyGeoFiles();
  const std::string home = co_await options_.paths->homeDirectory();
  // Named first: GCC 12 destroys a braced temporary inside a co_await expression twice.
  InitParams params{home, version};
  co_await controller_->initKorvex(std::move(params));
}

async::Future<void> CoreRuntime::restartCore(bool isStart) {
  std::weak_ptr<bool> alive = alive_;
  c_.set(coreStatusProvider, CoreStatus::disconnected);
  co_await controller_->stop(true);
  if (alive.expired()) co_return;
  co_await connectCore();
  if (alive.expired()) co_return;
  co_await initCoreIfNeeded();
  if (alive.expired()) co_return;
  if (!isStart && !c_.read(isStartProvider)) {
    co_await applyProfile(true);
    co_return;
  }
  co_await handleStatusChange(true, true);
}

async::Future<Result<bool>> CoreRuntime::updateTun(bool enable) {
  const bool real = c_.read(realTunEnableProvider);
  if (enable != real && !real && options_.helper) {
    if (movingToHelper_ && !movingToHelper_->ready()) {
      const auto moving = *movingToHelper_;
      co_return co_await moving;
    }
    const auto moving = moveCoreToHelper();
    movingToHelper_ = moving;
    co_return co_await moving;
  }
  if (enable && !options_.helper && options_.tunNeedsHelper) {
    if (!real && !tunRefusedShown_) toast(options_.text("tunDesc"));
    tunRefusedShown_ = true;
    c_.set(realTunEnableProvider, false);
    co_return Result<bool>::success(false);
  }
  if (!enable) tunRefusedShown_ = false;
  c_.set(realTunEnableProvider, enable);
  co_return Result<bool>::success(enable);
}

async::Future<Result<bool>> CoreRuntime::moveCoreToHelper() {
  const AuthorizeCode code = co_await options_.helper->ensureHelperService();
  if (code == AuthorizeCode::error) {
    // Declined or failed: the TUN stays off, and the user is told why.
    turnTunOff(options_.text("tunDesc"));
    co_return Result<bool>::success(false);
  }
  c_.set(realTunEnableProvider, true);
  // A core started directly cannot open the TUN device: it moves to the helper.
  if (code == AuthorizeCode::success || controller_->connection().localCorePid()) {
    co_await restartCore(false);
  }
  co_return Result<bool>::success(true);
}

async::Future<void> CoreRuntime::destroyCore(std::int64_t limitMs) {
  auto done = controller_->destroy();
  auto inTime = co_await async::withTimeout(*options_.timers, done, limitMs);
  if (!inTime) controller_->connection().onDestroyTimeout();
}

// ---- setup -----------------------------------------------------------------------------------

namespace {

bool setupStateReady(const AsyncValue<SetupState>& v) {
  return v.hasData();
}

}  // namespace

async::Future<bool> CoreRuntime::waitSetupGate() {
  const auto id = c_.read(currentProfileIdProvider);
  if (!id) co_return false;
  const auto state =
      co_await waitForValue<AsyncValue<SetupState>>(c_, setupStateProvider(id), setupStateReady);
  co_return state.value->needsSetup(globalState().lastSetupState);
}

async::Future<Json> CoreRuntime::buildCoreConfig(KorvexConfig real, SetupState setupState) {
  if (!setupState.profileId) co_return Json::object();
  const Int profileId = *setupState.profileId;
  const std::string defaultUA = defaultSubscriptionUserAgent(options_.appVersion);
  const NetworkProps network = c_.read(networkSettingProvider);
  const bool overrideDns = c_.read(overrideDnsProvider);

  const std::string profilePath = co_await options_.paths->profileFilePathById(profileId);
  Json config = co_await controller_->getProfileConfig(profilePath, options_.setupCallTimeoutMs);

  std::optional<std::string> scriptText;
  std::vector<Rule> addedRules;
  if (setupState.overwriteType == OverwriteType::script) {
    if (setupState.script) {
      scriptText =
          readScriptContent(co_await options_.paths->scriptFilePath(setupState.script->id));
    }
  } else {
    addedRules = setupState.addedRules;
  }
  real.tun = real.tun.getRealTun(network.routeMode);
  if (scriptText && !scriptText->empty()) {
    // On the script runtime's thread: a slow script holds this setup, not the window.
    auto reshaped = scripts_.run(*scriptText, std::move(config));
    config = co_await std::move(reshaped);
  }
  if (options_.preferences && options_.credentials) {
    try {
      config = co_await injectLandingProxy(std::move(config), *options_.preferences,
                                           *options_.credentials);
    } catch (const std::exception& e) {
      // A chain proxy the user chose must never be bypassed: the setup fails instead.
      logApp(std::string("landing proxy inject error: ") + e.what() + "\n", AppLogLevel::warning);
      throw;
    }
  }
  MakeRealProfileState input;
  input.profilesPath = co_await options_.paths->profilesDirectory();
  input.profileId = profileId;
  input.rawConfig = std::move(config);
  input.realPatchConfig = std::move(real);
  input.overrideDns = overrideDns;
  input.appendSystemDns = network.appendSystemDns;
  input.addedRules = std::move(addedRules);
  input.defaultUA = defaultUA;
  auto written = runWriteCoreConfigKeys(std::move(input));
  co_return co_await std::move(written);
}

async::Future<void> CoreRuntime::setupCore(std::function<void()> afterSetupSent) {
  logApp("setup ===>");
  const auto profile = c_.read(currentProfileProvider);
  // A missing profile file is downloaded again by the profile manager; until it exists here,
  // the profile is used as it is.
  const KorvexConfig patch = c_.read(patchKorvexConfigProvider);
  co_await updateTun(patch.tun.enable);
  KorvexConfig real =
      copyWith(patch, set(&KorvexConfig::tun,
                          copyWith(patch.tun, set(&Tun::enable, c_.read(realTunEnableProvider)))));
  const std::optional<Int> id = profile ? std::optional<Int>(profile->id) : std::nullopt;
  const auto member =
      co_await waitForValue<AsyncValue<SetupState>>(c_, setupStateProvider(id), setupStateReady);
  const SetupState setupState = *member.value;
  const std::string path = co_await options_.paths->configFilePath();
  auto built = buildCoreConfig(std::move(real), setupState);
  // The file and its "setupConfig" in one turn of the set-up queue: the embedded proxy's
  // set-up writes the same file. The turn is taken now, while the configuration is still being
  // built (a script may run for seconds): a later setup that builds faster still writes after
  // this one, so the last one asked for is the one the core runs.
  auto answer = std::make_shared<std::optional<std::string>>();
  std::function<async::Future<void>()> turn = [this, path, built, hasProfile = id.has_value(),
                                               answer, afterSetupSent]() mutable {
    return writeAndSendSetup(std::move(path), std::move(built), hasProfile,
                             std::move(afterSetupSent), answer);
  };
  auto queued = controller_->setupQueue().run(std::move(turn));
  co_await std::move(queued);
  if (!*answer) throw std::runtime_error("the core did not answer setupConfig");
  const std::string& reply = **answer;
  if (!reply.empty()) {
    const bool quiet = !id && isQuietLogError(reply) && reply.find("is empty") != std::string::npos;
    if (!quiet) throw std::runtime_error(reply);
    logApp("配置文件相关错误（已静默处理）: " + reply, AppLogLevel::warning);
  }
  // Only a setup that went through counts: a failed one is tried again by the next apply.
  globalState().lastSetupState = setupState;
}

async::Future<void> CoreRuntime::writeAndSendSetup(
    std::string path, async::Future<Json> built, bool hasProfile,
    std::function<void()> afterSetupSent, std::shared_ptr<std::optional<std::string>> answer) {
  Json config = co_await std::move(built);
  // The file of the configuration in force, put back when the core refuses the new one (a rule
  // naming a proxy the profile lacks): the core keeps running the old one, and config.yaml
  // stays what it runs. A foreign configuration (the embedded proxy's) is not the user's to
  // keep.
  const bool keepPrevious = hasProfile && !controller_->setupQueue().holdsForeignConfig();
  auto previous = async::runInBackground<std::optional<std::string>>(
      [path, keepPrevious]() -> std::optional<std::string> {
        if (!keepPrevious) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
      });
  const std::optional<std::string> kept = co_await std::move(previous);
  auto written = writeConfigFileInBackground(path, std::move(config), hasProfile);
  co_await std::move(written);
  // From here on config.yaml is the user's again, whatever the core answers.
  controller_->setupQueue().setHoldsForeignConfig(false);
  const SetupParams params{c_.read(selectedMapProvider), c_.read(appSettingProvider).testUrl};
  *answer = co_await controller_->setupConfig(params, std::move(afterSetupSent),
                                              options_.setupCallTimeoutMs);
  if (kept && *answer && !(*answer)->empty()) {
    // The core's reason is what the user needs to see; a failed put-back is only logged.
    auto putBack = async::runInBackground<std::string>([path, bytes = *kept]() -> std::string {
      try {
        writeStringCreating(path, bytes);
        return {};
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    const std::string failed = co_await std::move(putBack);
    if (!failed.empty()) logApp("config.yaml not put back: " + failed, AppLogLevel::warning);
  }
}

async::Future<void> CoreRuntime::refreshExternalProviders() {
  auto list = co_await controller_->getExternalProviders();
  c_.set(providersProvider, std::move(list));
}

// ---- proxy -----------------------------------------------------------------------------------

async::Future<bool> CoreRuntime::safeRun(Task task, std::optional<std::string> title, bool silence,
                                         std::function<void()> onStart,
                                         std::function<void()> onEnd) {
  if (onStart) onStart();
  std::exception_ptr failure;
  try {
    co_await task();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (onEnd) onEnd();
    co_return true;
  }
  const std::string text = async::errorText(failure);
  logApp(title.value_or("null") + " ===> " + text + ", ", AppLogLevel::warning);
  try {
    if (options_.messages) {
      if (silence) {
        toast(text);
      } else {
        options_.messages->showMessageDialog("tip", text);
      }
    }
  } catch (...) {
    if (onEnd) onEnd();
    throw;
  }
  if (onEnd) onEnd();
  co_return false;
}

async::Future<bool> CoreRuntime::applyProfile(bool force, bool silence,
                                              std::function<void()> afterSetupSent) {
  std::weak_ptr<bool> alive = alive_;
  // Plain statements: GCC 12 mishandles a co_await inside a short-circuit or conditional
  // operator.
  // A file another set-up wrote (the embedded proxy's) is replaced whatever the state says.
  if (!force && !controller_->setupQueue().holdsForeignConfig()) {
    const bool needed = co_await waitSetupGate();
    if (!needed) co_return true;
  }
  std::optional<LoadingTag> tag;
  if (!silence) tag = LoadingTag::proxies;
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  Task task = [this, afterSetupSent] { return applyProfileTask(afterSetupSent); };
  std::function<void()> onStart = [this, tag] { startLoading(c_, tag); };
  std::function<void()> onEnd = [this, tag] { stopLoading(c_, tag); };
  const bool applied =
      co_await safeRun(std::move(task), std::nullopt, true, std::move(onStart), std::move(onEnd));
  if (alive.expired()) co_return applied;
  if (startUnconfirmed_) {
    // Without a profile the core got an empty file: nothing would be carried, so that is no
    // start either.
    if (applied && c_.read(currentProfileProvider)) {
      startUnconfirmed_ = false;
    } else {
      co_await abandonStart();
    }
  }
  co_return applied;
}

async::Future<void> CoreRuntime::abandonStart() {
  startUnconfirmed_ = false;
  // The start's "startListener" goes first, or the core could open the port after the stop.
  if (periodicStart_ && !periodicStart_->ready()) {
    const auto pending = *periodicStart_;
    try {
      co_await pending;
    } catch (...) {
    }
  }
  co_await handleStatusChange(false);
}

async::Future<void> CoreRuntime::applyProfileTask(std::function<void()> afterSetupSent) {
  co_await setupCore(std::move(afterSetupSent));
  co_await groups_.updateGroups();
  co_await refreshExternalProviders();
}

void CoreRuntime::scheduleApplyProfile(bool force, bool silence) {
  std::weak_ptr<bool> alive = alive_;
  Debouncer::instance().call(FunctionTag::applyProfile, [this, alive, force, silence] {
    if (!alive.expired()) applyProfile(force, silence).ignoreFailure();
  });
}

async::Future<void> CoreRuntime::applyUpdateParams() {
  UpdateParams params = c_.read(updateParamsProvider);
  co_await updateTun(params.tun.enable);
  params.tun.enable = c_.read(realTunEnableProvider);
  const std::string reply = co_await controller_->sendUpdateConfig(params);
  // A TUN the core could not start is off, in the switch too; the reply is the toast.
  if (params.tun.enable && reply.rfind(kTunStartFailure, 0) == 0) turnTunOff({});
  if (!reply.empty()) throw std::runtime_error(reply);
}

void CoreRuntime::scheduleCoreConfigUpdate() {
  std::weak_ptr<bool> alive = alive_;
  Debouncer::instance().call(FunctionTag::updateConfig, [this, alive] {
    if (alive.expired()) return;
    safeRun([this] { return applyUpdateParams(); }).ignoreFailure();
  });
}

async::Future<void> CoreRuntime::stopCoreUpdates() {
  ++startGeneration_;
  startUnconfirmed_ = false;
  runStartTime_.reset();
  co_await controller_->stopListener();
  stopPeriodicTasks();
}

async::Future<void> CoreRuntime::initStatus() {
  if (!globalState().firstStartPending) {
    logApp("init status cancel");
    co_return;
  }
  logApp("init status");
  const bool running = runStartTime_ && *runStartTime_ < options_.timers->nowMs();
  bool failed = false;
  if (!running && !c_.read(appSettingProvider).autoRun) {
    try {
      co_await applyProfile(true);
    } catch (...) {
      failed = true;
    }
    if (failed) co_await applyProfile();
    co_return;
  }
  try {
    co_await handleStatusChange(true, true);
  } catch (...) {
    failed = true;
  }
  if (failed) co_await handleStatusChange(true);
}

async::Future<void> CoreRuntime::finishInit() {
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await initStatus();
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (failure) logApp("init status: " + async::errorText(failure), AppLogLevel::warning);
  c_.set(initProvider, true);
  const auto wanted = std::exchange(wantedAfterInit_, std::nullopt);
  auto waiting = std::exchange(afterInit_, std::nullopt);
  // Running or not: the run start time is set when a start begins, before its listener opens.
  if (wanted && *wanted != runStartTime_.has_value()) {
    failure = nullptr;
    try {
      co_await handleStatusChange(*wanted);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      logApp("start or stop after init: " + async::errorText(failure), AppLogLevel::warning);
  }
  if (waiting) waiting->set();
}

std::optional<std::string> CoreRuntime::startBlocker() const {
  // Without a profile the core would get an empty file and carry nothing.
  if (!c_.read(currentProfileProvider)) return "nullProfileDesc";
  return std::nullopt;
}

async::Future<void> CoreRuntime::requestStatusChange(bool isStart) {
  if (c_.read(initProvider)) return handleStatusChange(isStart);
  // The start decision of the initialisation comes first; the user's follows it.
  wantedAfterInit_ = isStart;
  if (!afterInit_) afterInit_.emplace();
  return afterInit_->future();
}

async::Future<void> CoreRuntime::handleStatusChange(bool isStart, bool isInit) {
  if (!isStart) {
    co_await stopCoreUpdates();
    controller_->resetTraffic();
    c_.set(trafficsProvider, BoundedList<Traffic>(c_.read(trafficsProvider).capacity()));
    c_.set(totalTrafficProvider, Traffic{});
    c_.set(runTimeProvider, std::optional<Int>());
    co_return;
  }
  if (isInit) {
    globalState().firstStartPending = false;
    std::weak_ptr<bool> alive = alive_;
    std::function<void()> afterSent = [this, alive] {
      if (alive.expired()) return;
      periodicStart_ = startPeriodicTasks(defaultTasks());
      periodicStart_->ignoreFailure();
    };
    startUnconfirmed_ = true;
    co_await applyProfile(true, false, std::move(afterSent));
    co_return;
  }
  if (!controller_->isCoreConnected()) {
    co_await restartCore(true);
    co_return;
  }
  if (!c_.read(initProvider)) co_return;
  // The profile goes in before the listener opens, and only when the core does not run it yet:
  // the embedded proxy's configuration, no setup that went through, a profile changed since
  // the last one, or none (the core gets the empty file, and the start is undone). An apply
  // after the start would suspend the engine under the connections the system proxy sends at
  // once, and those arriving meanwhile would be closed before their first byte.
  bool needed = controller_->setupQueue().holdsForeignConfig() || !globalState().lastSetupState ||
                !c_.read(currentProfileIdProvider);
  if (!needed) needed = co_await waitSetupGate();
  if (needed) {
    // The apply confirms the start, or undoes it when the setup failed or carried no profile.
    startUnconfirmed_ = true;
    const bool applied = co_await applyProfile(true, true);
    if (!applied || !c_.read(currentProfileProvider)) co_return;
  }
  const auto starting = startPeriodicTasks(defaultTasks());
  periodicStart_ = starting;
  co_await starting;
}

// ---- periodic tasks --------------------------------------------------------------------------

std::vector<CoreRuntime::Task> CoreRuntime::defaultTasks() {
  return {[this] { return runTimeTask(); }, [this] { return trafficTask(); }};
}

async::Future<void> CoreRuntime::runTimeTask() {
  if (!runStartTime_) {
    c_.set(runTimeProvider, std::optional<Int>());
  } else {
    c_.set(runTimeProvider, std::optional<Int>(options_.timers->nowMs() - *runStartTime_));
  }
  co_return;
}

async::Future<void> CoreRuntime::trafficTask() {
  std::weak_ptr<bool> alive = alive_;
  const bool only = c_.read(appSettingProvider).onlyStatisticsProxy;
  auto now = controller_->getTrafficFromCore(only);
  auto total = controller_->getTotalTrafficFromCore(only);
  co_await async::whenAll(now, total);
  if (alive.expired()) co_return;
  const Traffic current = now.get();
  c_.update(trafficsProvider, [&](const BoundedList<Traffic>& list) {
    if (!list.empty() && valueEquals(list.back(), current)) return list;
    return list.added(current);
  });
  c_.set(totalTrafficProvider, total.get());
}

async::Future<void> CoreRuntime::startPeriodicTasks(std::vector<Task> tasks) {
  std::weak_ptr<bool> alive = alive_;
  const std::uint64_t generation = startGeneration_;
  if (!runStartTime_) runStartTime_ = options_.timers->nowMs();
  const auto failure = co_await controller_->startListenerWithFailure();
  if (failure && !alive.expired()) turnTunOff(*failure);
  // A stop while the listener started wins: no timers come back after it.
  if (alive.expired() || generation != startGeneration_) co_return;
  co_await runPeriodicTasks(std::move(tasks));
}

void CoreRuntime::startFastTimer() {
  std::weak_ptr<bool> alive = alive_;
  fastTimer_ = options_.timers->start(kFastPeriodMs, [this, alive] {
    if (alive.expired()) return;
    fastTimer_.reset();
    for (auto& t : fastTasks_) t().ignoreFailure();
    startFastTimer();
  });
}

void CoreRuntime::startSlowTimer() {
  std::weak_ptr<bool> alive = alive_;
  slowTimer_ = options_.timers->start(kSlowPeriodMs, [this, alive] {
    if (alive.expired()) return;
    slowTimer_.reset();
    runSlowTasks().ignoreFailure();
    startSlowTimer();
  });
}

async::Future<void> CoreRuntime::runPeriodicTasks(std::optional<std::vector<Task>> tasks) {
  if (tasksStarting_) co_return;
  tasksStarting_ = true;
  const FlagReset clear{tasksStarting_, alive_};
  if (tasks) {
    fastTasks_.clear();
    slowTasks_.clear();
    for (std::size_t i = 0; i < tasks->size(); ++i) {
      (i == 0 ? fastTasks_ : slowTasks_).push_back((*tasks)[i]);
    }
  }
  if (fastTasks_.empty() && slowTasks_.empty()) co_return;
  if (!fastTimer_) {
    for (auto& t : fastTasks_) co_await t();
    startFastTimer();
  }
  if (!slowTasks_.empty() && !slowTimer_) {
    co_await runSlowTasks();
    startSlowTimer();
  }
}

async::Future<void> CoreRuntime::runSlowTasks() {
  if (slowTasksRunning_) co_return;
  slowTasksRunning_ = true;
  const FlagReset clear{slowTasksRunning_, alive_};
  const auto tasks = slowTasks_;
  for (const auto& t : tasks) co_await t();
}

void CoreRuntime::stopPeriodicTasks() {
  if (fastTimer_) options_.timers->cancel(*std::exchange(fastTimer_, std::nullopt));
  if (slowTimer_) options_.timers->cancel(*std::exchange(slowTimer_, std::nullopt));
  tasksStarting_ = false;
  slowTasksRunning_ = false;
  fastTasks_.clear();
  slowTasks_.clear();
}

}  // namespace tessik::app
