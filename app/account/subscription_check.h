#pragma once

// The home page's check of the service's subscription: the panel's subscription (three tries,
// 2 s apart), the plan check that the Start button obeys, and the service's own profile (id
// 999999) made or updated from "subscribe_url" when it is older than a day or the check is
// forced, then the automatic latency test. A failed or hostile answer leaves the profile and
// the core's configuration as they were and tells the user.
//
// Threads: the event loop's thread.

#include <functional>
#include <memory>
#include <string>

#include "core/async.h"
#include "model/state.h"
#include "model/timers.h"
#include "panel/panel_services.h"
#include "profiles/subscription.h"

namespace tessik::app::account {

inline constexpr int kSubscribeTries = 3;
inline constexpr std::int64_t kSubscribeRetryMs = 2000;
inline constexpr std::int64_t kServiceProfileMaxAgeMs = 24LL * 3600 * 1000;

class SubscriptionCheck {
 public:
  struct Options {
    state::Container* container = nullptr;
    panel::PanelServices* panel = nullptr;
    profiles::ProfileServices profiles;
    // The waits between the tries.
    std::shared_ptr<Timers> timers;
    // Wall-clock milliseconds since 1970.
    std::function<Int()> nowMs;
    // Tells the user (the message layer).
    std::function<void(const std::string&)> toast;
    // The home page's automatic latency test, started once the check has ended.
    std::function<void()> scheduleAutoLatencyTest;
  };
  explicit SubscriptionCheck(Options options);
  ~SubscriptionCheck();

  // The home shell's check: `done` runs when it has ended, however it ended.
  void run(bool force, std::function<void()> done);
  async::Future<void> checkSubscriptionAndUpdate(bool force);
  // The outcome of the last check, for the log and the tests: "" on success.
  const std::string& lastProblem() const { return lastProblem_; }

 private:
  async::Future<SubscribeResponse> fetchWithRetries();
  async::Future<void> updateServiceProfile(const std::string& url, bool force);

  Options o_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string lastProblem_;
};

}  // namespace tessik::app::account
