#pragma once

// The work behind the account centre page: cached account data first with a quiet refresh
// behind it, or a full load with its loading and error states; the user information and the
// subscription published app-wide with their cached copies; the plan status that Start obeys;
// the badge counts; and the logout, which runs every step even when one fails. The page's
// widgets read `state()` and are told by `changed`.
//
// Threads: the event loop's thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account_services.h"
#include "core/async.h"
#include "model/panel_records.h"
#include "model/state.h"
#include "panel/panel_replies.h"

namespace tessik::app::account {

struct AccountCentreState {
  std::optional<panel::UserInfo> user;
  std::optional<SubscribeInfo> subscription;
  bool loading = true;
  std::optional<std::string> errorText;
};

// Whether the shop's entries show: on without a remote configuration, else its "Store".
bool isStoreEnabled(const panel::PanelServices& panel);
// The badge counts of the panel's statistics: orders from element 0, tickets from element 1
// only with "OnlineTicket" on (off without a configuration).
void applyUserStat(panel::PanelServices& panel, const std::vector<Int>& stat);

// The plan status that Start obeys, from the subscription; a failure is only logged.
void publishPlanStatus(state::Container& c, const SubscribeInfo& info, Int nowMillis);

class AccountCentre {
 public:
  struct Options {
    AccountServices services;
    // The page's state changed: draw it again.
    std::function<void()> changed;
    // Removes a profile as the app's controller does (another becomes current, or the proxy
    // stops); none in a bench without profiles.
    std::function<async::Future<void>(Int profileId)> removeProfile;
    // The home page's once-per-run prompt flags.
    std::function<void()> resetHomeFlags;
    // Every route removed, "/login" shown.
    std::function<void()> goToLogin;
    // A 4-second snack message over the page.
    std::function<void(const std::string&)> snack;
    // The same in the error colour (a failure the page reports); `snack` when none.
    std::function<void(const std::string&)> errorSnack;
  };
  explicit AccountCentre(Options options);
  ~AccountCentre();
  AccountCentre(const AccountCentre&) = delete;
  AccountCentre& operator=(const AccountCentre&) = delete;

  // The page's start: cached data at once and a quiet refresh, else a full load; then the
  // badge refresh and the reload on every account-refresh trigger.
  async::Future<void> initAccountCentre();
  async::Future<void> loadAccountData(bool quiet = false, bool immediate = false);
  void updatePlanStatus();
  async::Future<void> refreshUserStat();
  // The confirmed logout (the menu's dialog).
  async::Future<void> performAccountLogout();
  // The error view's Logout: the session's logout without confirmation.
  async::Future<void> logoutFromAccountPage();

  const AccountCentreState& state() const { return state_; }
  const Options& options() const { return o_; }

 private:
  // Applies `change` now or after the current frame, only while the page exists.
  void apply(bool immediate, std::function<void()> change);

  Options o_;
  AccountCentreState state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::Subscription refreshTrigger_;
};

// `AccountCentre::Options::removeProfile` over the app's profile list and its database.
std::function<async::Future<void>(Int profileId)> storedProfileRemoval(state::Container& c);

// The end of a session that a logout and a taken password change share: the service profile
// (999999), the session with its currency, the home page's prompt flags and the badges.
async::Future<void> endAccountSession(AccountCentre::Options o);
// A taken password change: the shared end, then the tray; the cached account stays.
async::Future<void> endSessionAfterPasswordChange(AccountCentre::Options o);

}  // namespace tessik::app::account
