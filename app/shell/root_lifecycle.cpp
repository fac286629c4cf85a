#include "shell/root_lifecycle.h"

#include "model/app_log.h"

namespace tessik::app::shell {

RemoteConfigService::ListenerId RemoteConfigService::addListener(std::function<void()> listener) {
  listeners_.emplace(++next_, std::move(listener));
  return next_;
}

void RemoteConfigService::removeListener(ListenerId id) {
  listeners_.erase(id);
}

void RemoteConfigService::set(std::optional<Json> config) {
  current_ = std::move(config);
  // A listener may remove itself (or another) while it runs.
  std::vector<ListenerId> ids;
  for (const auto& [id, listener] : listeners_) ids.push_back(id);
  for (ListenerId id : ids) {
    if (auto it = listeners_.find(id); it != listeners_.end()) it->second();
  }
}

RootLifecycle::RootLifecycle(Hooks hooks)
    : hooks_(std::move(hooks)), self_(std::make_shared<RootLifecycle*>(this)) {}

RootLifecycle::~RootLifecycle() {
  *self_ = nullptr;
  if (listener_ && hooks_.remoteConfig) hooks_.remoteConfig->removeListener(*listener_);
  if (timer_) hooks_.timers->cancel(*timer_);
}

void RootLifecycle::start() {
  if (mounted_ || disposed_) return;
  mounted_ = true;
  if (hooks_.remoteConfig) {
    listener_ = hooks_.remoteConfig->addListener([this] {
      if (mounted_ && hooks_.invalidateRemoteConfig) hooks_.invalidateRemoteConfig();
    });
  }
  std::weak_ptr<RootLifecycle*> weak = self_;
  hooks_.afterFirstFrame([weak] {
    auto self = weak.lock();
    if (!self || !*self || !(*self)->mounted_) return;
    (*self)->hooks_.initOnMount().then([weak](const async::Future<void>& done) {
      if (done.failed()) {
        logApp("start-up work failed: " + async::errorText(done.error()), AppLogLevel::error);
        done.ignoreFailure();
      }
      auto again = weak.lock();
      if (again && *again && (*again)->mounted_) (*again)->armProfileAutoUpdate();
    });
  });
}

void RootLifecycle::armProfileAutoUpdate() {
  std::weak_ptr<RootLifecycle*> weak = self_;
  // The period runs from the end of one pass: passes never overlap.
  timer_ = hooks_.timers->start(kAutoUpdateMs, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->timer_.reset();
    (*self)->hooks_.autoUpdateProfiles().then([weak](const async::Future<void>& done) {
      if (done.failed()) {
        // Per-profile failures are handled inside the pass; what escapes stops the timer.
        logApp("profile auto-update stopped: " + async::errorText(done.error()),
               AppLogLevel::warning);
        done.ignoreFailure();
        return;
      }
      auto again = weak.lock();
      if (again && *again && (*again)->mounted_) (*again)->armProfileAutoUpdate();
    });
  });
}

void RootLifecycle::dispose() {
  if (disposed_) return;
  disposed_ = true;
  mounted_ = false;
  if (listener_ && hooks_.remoteConfig) hooks_.remoteConfig->removeListener(*listener_);
  listener_.reset();
  if (timer_) hooks_.timers->cancel(*timer_);
  timer_.reset();
  if (hooks_.startExit) hooks_.startExit();
}

std::vector<Profile> dueProfiles(const std::vector<Profile>& profiles, DateTime now) {
  std::vector<Profile> due;
  for (const Profile& p : profiles) {
    if (!p.autoUpdate || p.url.empty()) continue;
    if (p.lastUpdateDate &&
        !(p.lastUpdateDate->micros() + p.autoUpdateDuration.count() < now.micros())) {
      continue;
    }
    due.push_back(p);
  }
  return due;
}

namespace {

void updateFrom(std::shared_ptr<std::vector<Profile>> due, std::size_t index,
                std::function<async::Future<void>(Profile)> update, async::Promise<void> done) {
  for (; index < due->size(); ++index) {
    const Profile& profile = (*due)[index];
    async::Future<void> pass;
    try {
      pass = update(profile);
    } catch (const std::exception& e) {
      logApp("updating profile " + profile.label + " failed: " + e.what(), AppLogLevel::warning);
      continue;
    }
    pass.then([due, index, update, done](const async::Future<void>& f) {
      if (f.failed()) {
        logApp(
            "updating profile " + (*due)[index].label + " failed: " + async::errorText(f.error()),
            AppLogLevel::warning);
        f.ignoreFailure();
      }
      updateFrom(due, index + 1, update, done);
    });
    return;
  }
  done.set();
}

}  // namespace

async::Future<void> autoUpdateProfiles(std::vector<Profile> profiles, DateTime now,
                                       std::function<async::Future<void>(Profile)> update) {
  async::Promise<void> done;
  updateFrom(std::make_shared<std::vector<Profile>>(dueProfiles(profiles, now)), 0,
             std::move(update), done);
  return done.future();
}

}  // namespace tessik::app::shell
