#pragma once

// The user's panel session as the app keeps it between runs: the token and the API base it
// belongs to, restored at start (the route is chosen from the stored token alone), a silent
// re-login at most every 30 minutes, the subscription shared by simultaneous callers, the
// account data cached in the preferences, and the end of the session when the login expired.
// The password and the token are protected values: they live in the credential store only.
//
// Threads: the event loop's thread.

#include <functional>
#include <optional>
#include <string>

#include "core/async.h"
#include "model/panel_records.h"
#include "panel/account_badges.h"
#include "panel/panel_client.h"
#include "panel/remote_config.h"

namespace tessik::app::panel {

inline constexpr std::int64_t kTokenRefreshIntervalMs = 30 * 60 * 1000;
inline constexpr std::int64_t kCurrencyRefreshIntervalMs = 10 * 60 * 1000;

class PanelSession {
 public:
  struct Options {
    PanelApiClient* panel = nullptr;
    RemoteConfigService* config = nullptr;
    // Wall-clock milliseconds since 1970 (the stored refresh time); the event loop's by default.
    std::function<std::int64_t()> nowMs;
    // The sign-in page's route: every route removed, "/login" pushed (filled by the shell).
    std::function<void()> navigateToLogin;
    // The home page's two once-per-run prompt flags.
    std::function<void()> resetHomeFlags;
    // Told of every change of the subscription, the user information or the currency symbol.
    std::function<void()> onChange;
  };
  explicit PanelSession(Options options);

  // Restores the API base and the token, starts the background refresh and answers whether
  // the user is signed in (a token is held): the start page routes on it.
  async::Future<bool> startPanelSession();
  async::Future<bool> refreshTokenIfNeeded(bool force = false);
  async::Future<void> refreshAccountOnStart();

  async::Future<SubscribeResponse> getSubscribe();
  async::Future<SubscribeResponse> getSubscribeShared();
  async::Future<void> refreshSubscribeInfo();
  // The same, failing with the fetch's failure (the subscription then stays as it was).
  async::Future<void> refreshSubscribeInfoReporting();
  void cacheSubscribeInfo(const SubscribeInfo& info);

  async::Future<void> refreshSessionIfStale(bool force = false);
  async::Future<void> refreshCurrencySymbol();
  void setCurrencySymbol(std::string symbol, bool persist = false);
  void resetCurrencySymbol();
  void clearCachedUserInfo();
  void clearCachedSubscribeInfo();
  // Publishes the account data a page loaded, with its cached copy for the next start.
  void setUserInfo(UserInfo info);
  void setSubscribeInfo(SubscribeInfo info);
  // The cached account data of the last run, shown until fresh data arrives; a broken cache
  // entry is dropped.
  void restoreCachedAccount();

  // Forgets the token and the sign-in values; every step runs even when one fails.
  async::Future<void> clearSession();
  async::Future<void> logoutAndGoToLogin();
  // logoutAndGoToLogin when the failure says the login expired.
  async::Future<void> handleSessionError(std::exception_ptr error);

  // The home page's prompt flags, cleared by every logout; set by the area that holds them.
  void setResetHomeFlags(std::function<void()> reset) {
    options_.resetHomeFlags = std::move(reset);
  }

  std::optional<std::int64_t> getLastTokenRefreshAt() const;
  void setLastTokenRefreshAt(std::int64_t ms);

  const std::optional<SubscribeInfo>& subscribeInfo() const { return subscribeInfo_; }
  const std::optional<UserInfo>& userInfo() const { return userInfo_; }
  const std::string& currencySymbol() const { return currencySymbol_; }
  // The account menu's badges; the two counts as the callers assign and read them.
  AccountBadges badges;
  BadgeCount pendingOrderCount{badges.pendingOrderCount};
  BadgeCount openTicketCount{badges.openTicketCount};
  // Further listeners of every change of the subscription, the user information or the
  // currency symbol (the pages that follow the account data while shown); told after the
  // options' own, until the handle goes.
  [[nodiscard]] BadgeListening listenToChanges(std::function<void()> listener);
  // Panel logins made by the silent re-login (tests read it).
  int silentLogins = 0;

 private:
  Preferences* prefs() { return options_.panel->preferences(); }
  void changed();
  async::Future<bool> runTokenRefresh(bool force);
  Options options_;
  std::optional<async::Future<bool>> refreshing_;
  std::optional<async::Future<SubscribeResponse>> subscribing_;
  std::optional<async::Future<void>> currencyRefresh_;
  std::optional<std::int64_t> lastCurrencyRefreshMs_;
  std::optional<SubscribeInfo> subscribeInfo_;
  std::optional<UserInfo> userInfo_;
  std::string currencySymbol_ = "¥";
  // Bumped at every change: the change listeners hear it.
  BadgeValue<Int> revision_{0};
};

// A write to the preferences as a future completed on the event loop (false: not stored).
async::Future<bool> writePreference(Preferences& prefs, std::string key, Json value);
async::Future<bool> removePreference(Preferences& prefs, std::string key);

}  // namespace tessik::app::panel
