#include "account/subscription_check.h"

#include "account/account_logic.h"
#include "home/home_logic.h"
#include "model/app_log.h"
#include "model/providers.h"
#include "panel/panel_client.h"

namespace tessik::app::account {

SubscriptionCheck::SubscriptionCheck(Options options) : o_(std::move(options)) {}

SubscriptionCheck::~SubscriptionCheck() {
  *alive_ = false;
}

void SubscriptionCheck::run(bool force, std::function<void()> done) {
  checkSubscriptionAndUpdate(force).then([done = std::move(done)](const async::Future<void>& f) {
    if (f.failed()) f.ignoreFailure();
    if (done) done();
  });
}

async::Future<SubscribeResponse> SubscriptionCheck::fetchWithRetries() {
  auto alive = alive_;
  std::exception_ptr failure;
  for (int attempt = 1; attempt <= kSubscribeTries; ++attempt) {
    try {
      co_return co_await o_.panel->session().getSubscribeShared();
    } catch (...) {
      failure = std::current_exception();
    }
    // An expired login does not come back by asking again.
    if (panel::isLoginExpiredError(failure) || attempt == kSubscribeTries) break;
    co_await async::delay(*o_.timers, kSubscribeRetryMs);
    if (!*alive) break;
  }
  std::rethrow_exception(failure);
}

async::Future<void> SubscriptionCheck::updateServiceProfile(const std::string& url, bool force) {
  state::Container& c = *o_.container;
  std::optional<Profile> existing;
  for (const Profile& p : c.read(providers::profilesProvider))
    if (p.id == kServiceProfileId) existing = p;
  if (existing && !force && existing->url == url && existing->lastUpdateDate &&
      o_.nowMs() - existing->lastUpdateDate->millis() < kServiceProfileMaxAgeMs)
    co_return;
  profiles::ProfileServices s = o_.profiles;
  Profile profile;
  if (existing) {
    profile = *existing;
    profile.url = url;
  } else {
    profile.id = kServiceProfileId;
    profile.url = url;
    profile.label = kDisplayName;
    profile.autoUpdateDuration = Duration{std::chrono::hours(24)};
    // Nothing is stored before the core accepted the download; then it is added.
    s.store = o_.profiles.add;
  }
  co_await profiles::updateProfile(s, std::move(profile));
}

async::Future<void> SubscriptionCheck::checkSubscriptionAndUpdate(bool force) {
  auto alive = alive_;
  lastProblem_.clear();
  state::Container& c = *o_.container;
  auto tell = [this](const std::string& text) {
    lastProblem_ = text;
    if (o_.toast) o_.toast(text);
  };
  if (!o_.panel->client().getToken()) {
    tell(l10nText("pleaseLogin"));
    logApp("subscription check: done");
    co_return;
  }
  std::exception_ptr failure;
  try {
    const SubscribeResponse reply = co_await fetchWithRetries();
    if (!*alive) co_return;
    o_.panel->session().cacheSubscribeInfo(reply.data);
    const home::PlanStatus plan = planStatusOf(reply.data, o_.nowMs());
    c.set(home::planStatusProvider, plan);
    const std::string url = reply.data.subscribeUrl.value_or("");
    if (!plan.valid) {
      logApp("subscription check: no valid plan; the service profile stays as it is");
    } else if (url.empty()) {
      logApp("subscription check: the panel names no subscription address");
    } else {
      co_await updateServiceProfile(url, force);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) {
    const std::string text = withoutExceptionWord(async::errorText(failure));
    logApp("subscription check failed: " + text, AppLogLevel::warning);
    if (panel::isLoginExpiredError(failure)) {
      co_await o_.panel->session().logoutAndGoToLogin();
      co_return;
    }
    tell(l10nText("checkError") + ": " + text);
  }
  if (!*alive) co_return;
  logApp("subscription check: done");
  if (o_.scheduleAutoLatencyTest) o_.scheduleAutoLatencyTest();
}

}  // namespace tessik::app::account
