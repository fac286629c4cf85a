#pragma once

// What the sign-in pages are handed by the app's root: the panel client's parts, the stores,
// the page timers (a fake clock in tests), the tray and the clipboard; and the remembered
// sign-in values as they are read and written (the password in the credential store only).
//
// Threads: the event loop's thread.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "core/async.h"
#include "model/credential_store.h"
#include "model/preferences.h"
#include "model/state.h"
#include "model/timers.h"
#include "panel/panel_services.h"

namespace tessik::app::account {

struct AccountServices {
  state::Container* container = nullptr;
  panel::PanelServices* panel = nullptr;
  // The pages' countdowns, retries and delays.
  std::shared_ptr<Timers> timers;
  std::function<void()> updateTray;
  // The clipboard's plain text (the registration's invitation link).
  std::function<std::string()> clipboardText;
  // Wall-clock milliseconds since 1970 (the plan's expiry).
  std::function<Int()> nowMs;
  // The shop's purchase page for a plan over `context`; `forReset` preselects the traffic reset
  // package. None (a build without the shop): a sheet titled with the plan's name stands in.
  std::function<void(QWidget* context, const panel::PlanDetail& plan, bool forReset)>
      openPlanPurchase;

  Preferences* preferences() const { return panel->client().preferences(); }
  CredentialStore* secrets() const { return panel->client().secrets(); }
};

// The panel's API base, found first when none is known yet (a page opened before the
// configuration loaded); fails with `cannotConnectApiHost` when no host answers.
async::Future<void> ensureApiBase(panel::PanelServices& panel);

// The current catalogue's text of a key, for the pages' widgets.
QString pageText(std::string_view key);
// Runs a page's flow without waiting for it; its failures are its own (shown or logged).
void runDetached(async::Future<void> flow);

// The 60 seconds before another e-mail code may be asked for, on the pages' timers; `changed`
// runs on every second. Cancelled with the object.
class CodeCountdown {
 public:
  CodeCountdown(std::shared_ptr<Timers> timers, std::function<void()> changed)
      : timers_(std::move(timers)), changed_(std::move(changed)) {}
  ~CodeCountdown() { stop(); }
  void start(int seconds = 60);
  void stop();
  int value() const { return value_; }

 private:
  void tick();
  std::shared_ptr<Timers> timers_;
  std::function<void()> changed_;
  int value_ = 0;
  Timers::Id timer_ = 0;
};

// The remembered sign-in values.
struct StoredLogin {
  bool autoLogin = false;
  bool rememberAccount = false;
  bool hasLoggedInBefore = false;
  std::string email;
  std::string password;
};
async::Future<StoredLogin> readStoredLogin(AccountServices s);
// After a Login-button sign-in: "hasLoggedInBefore", the e-mail and the password whatever the
// switches say (the silent re-login needs them), then the choice: auto login, else remember.
// Failures end it quietly.
async::Future<void> saveLoginPreferences(AccountServices s, std::string email, std::string password,
                                         bool autoLogin);
// After a registration: the e-mail, the password, auto login off and remember on.
async::Future<void> saveRegisteredAccount(AccountServices s, std::string email,
                                          std::string password);

}  // namespace tessik::app::account
