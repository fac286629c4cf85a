#include "account/account_centre.h"

#include <QTimer>

#include "account/account_logic.h"
#include "account/account_status.h"
#include "home/home_logic.h"
#include "model/app_log.h"
#include "model/providers.h"
#include "panel/panel_client.h"
#include "panel/panel_session.h"

namespace tessik::app::account {

bool isStoreEnabled(const panel::PanelServices& panel) {
  const auto& config = const_cast<panel::PanelServices&>(panel).config().currentRemoteConfig();
  return !config || config->store != 0;
}

void applyUserStat(panel::PanelServices& panel, const std::vector<Int>& stat) {
  if (stat.empty()) return;
  const auto& config = panel.config().currentRemoteConfig();
  const bool ticketsOn = config && config->onlineTicket != 0;
  panel.session().pendingOrderCount = stat[0];
  if (ticketsOn && stat.size() > 1) panel.session().openTicketCount = stat[1];
}

AccountCentre::AccountCentre(Options options) : o_(std::move(options)) {}

AccountCentre::~AccountCentre() {
  *alive_ = false;
}

void AccountCentre::apply(bool immediate, std::function<void()> change) {
  auto alive = alive_;
  auto run = [this, alive, change = std::move(change)] {
    if (!*alive) return;
    change();
    if (o_.changed) o_.changed();
  };
  if (immediate) {
    run();
  } else {
    // After the current frame: the page may be in the middle of being built.
    QTimer::singleShot(0, std::move(run));
  }
}

async::Future<void> AccountCentre::initAccountCentre() {
  auto alive = alive_;
  panel::PanelSession& session = o_.services.panel->session();
  const auto user = session.userInfo();
  const auto subscription = session.subscribeInfo();
  const bool cached = user && subscription;
  if (!cached) {
    co_await loadAccountData();
  } else {
    apply(true, [this, user, subscription] {
      state_.user = user;
      state_.subscription = subscription;
      state_.loading = false;
      state_.errorText.reset();
    });
    apply(false, [this] { updatePlanStatus(); });
    runDetached(loadAccountData(true));
  }
  if (!*alive) co_return;
  if (cached) runDetached(refreshUserStat());
  refreshTrigger_ = o_.services.container->listen<bool>(
      providers::accountRefreshProvider, [this, alive](const std::optional<bool>&, const bool&) {
        if (*alive) runDetached(loadAccountData(false, true));
      });
}

async::Future<void> AccountCentre::loadAccountData(bool quiet, bool immediate) {
  auto alive = alive_;
  if (!quiet) {
    apply(true, [this] {
      state_.loading = true;
      state_.errorText.reset();
    });
  }
  panel::PanelServices& panel = *o_.services.panel;
  std::exception_ptr failure;
  try {
    const panel::UserInfoResponse user = co_await panel.client().getUserInfo();
    const SubscribeResponse subscription = co_await panel.session().getSubscribeShared();
    // The app-wide copies are updated even when the page has gone meanwhile.
    panel.session().setUserInfo(user.data);
    panel.session().setSubscribeInfo(subscription.data);
    panel.client().getUserStat().then(
        [services = o_.services.panel](const async::Future<std::optional<std::vector<Int>>>& f) {
          if (f.failed()) return f.ignoreFailure();
          if (f.get()) applyUserStat(*services, *f.get());
        });
    if (!*alive) co_return;
    apply(immediate, [this, quiet, user, subscription] {
      state_.user = user.data;
      state_.subscription = subscription.data;
      if (!quiet) state_.loading = false;
      updatePlanStatus();
    });
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (panel::isLoginExpiredError(failure)) {
    co_await logoutFromAccountPage();
    co_return;
  }
  if (quiet) co_return;
  const std::string text = friendlyNetworkError(async::errorText(failure));
  apply(true, [this, text] {
    if (!state_.user) state_.errorText = text;
    state_.loading = false;
  });
}

void publishPlanStatus(state::Container& c, const SubscribeInfo& info, Int nowMillis) {
  try {
    c.set(home::planStatusProvider, planStatusOf(info, nowMillis));
  } catch (const std::exception& e) {
    logApp(std::string("plan status: ") + e.what(), AppLogLevel::debug);
  }
}

void AccountCentre::updatePlanStatus() {
  if (state_.subscription)
    publishPlanStatus(*o_.services.container, *state_.subscription, o_.services.nowMs());
}

async::Future<void> AccountCentre::refreshUserStat() {
  try {
    const auto stat = co_await o_.services.panel->client().getUserStat();
    if (stat) applyUserStat(*o_.services.panel, *stat);
  } catch (const std::exception&) {
    // The badges keep their counts.
  }
}

std::function<async::Future<void>(Int)> storedProfileRemoval(state::Container& c) {
  return [&c](Int id) {
    removeProfile(c, id);
    async::Promise<void> done;
    done.set();
    return done.future();
  };
}

async::Future<void> endAccountSession(AccountCentre::Options o) {
  AccountServices s = o.services;
  panel::PanelSession& session = s.panel->session();
  if (o.removeProfile) {
    const auto profiles = s.container->read(providers::profilesProvider);
    const bool held = std::any_of(profiles.begin(), profiles.end(),
                                  [](const Profile& p) { return p.id == kServiceProfileId; });
    if (held) {
      try {
        co_await o.removeProfile(kServiceProfileId);
        logApp("已清除订阅配置文件");
      } catch (const std::exception& e) {
        logApp(std::string("清除订阅配置失败: ") + e.what(), AppLogLevel::warning);
      }
    }
  }
  co_await session.clearSession();
  session.resetCurrencySymbol();
  if (o.resetHomeFlags) o.resetHomeFlags();
  session.pendingOrderCount = -1;
  session.openTicketCount = -1;
  session.badges.ticketReplyFlag.set(false);
}

async::Future<void> endSessionAfterPasswordChange(AccountCentre::Options o) {
  co_await endAccountSession(o);
  // Unlike a logout, the cached account and "hasLoggedInBefore" stay.
  if (o.services.updateTray) o.services.updateTray();
}

async::Future<void> AccountCentre::performAccountLogout() {
  AccountServices s = o_.services;
  panel::PanelSession& session = s.panel->session();
  co_await endAccountSession(o_);
  try {
    session.clearCachedUserInfo();
    session.clearCachedSubscribeInfo();
  } catch (const std::exception& e) {
    logApp(std::string("清除用户数据状态失败: ") + e.what(), AppLogLevel::warning);
  }
  if (Preferences* p = s.preferences())
    co_await panel::writePreference(*p, "hasLoggedInBefore", false);
  if (s.updateTray) s.updateTray();
  // The page may be gone by now; the navigation is the app's, not the page's.
  if (o_.goToLogin) o_.goToLogin();
}

async::Future<void> AccountCentre::logoutFromAccountPage() {
  co_await o_.services.panel->session().logoutAndGoToLogin();
}

}  // namespace tessik::app::account
