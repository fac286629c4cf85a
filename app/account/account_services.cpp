#include "account/account_services.h"

#include "account/account_logic.h"
#include "model/app_log.h"
#include "panel/panel_client.h"
#include "panel/panel_session.h"
#include "panel/secrets.h"

namespace tessik::app::account {

namespace {

async::Future<bool> storeValue(Preferences* prefs, std::string key, Json value) {
  if (!prefs) co_return false;
  co_return co_await panel::writePreference(*prefs, std::move(key), std::move(value));
}

async::Future<void> storeCredentials(AccountServices s, std::string email, std::string password) {
  if (!co_await storeValue(s.preferences(), "email", email))
    logApp("sign-in: the e-mail was not stored", AppLogLevel::warning);
  if (CredentialStore* secrets = s.secrets();
      !secrets || !co_await panel::writeSecret(*secrets, panel::kPasswordKey, std::move(password)))
    logApp("sign-in: the password was not stored", AppLogLevel::warning);
}

}  // namespace

async::Future<void> ensureApiBase(panel::PanelServices& panel) {
  const auto& base = panel.client().apiBaseUrl();
  if (base && !base->empty()) co_return;
  if (!co_await panel.config().refreshConfigAndApiHost())
    throw panel::PanelError(l10nText("cannotConnectApiHost"));
}

QString pageText(std::string_view key) {
  return QString::fromStdString(l10nText(key));
}

void runDetached(async::Future<void> flow) {
  flow.then([](const async::Future<void>& done) {
    if (done.failed()) done.ignoreFailure();
  });
}

void CodeCountdown::start(int seconds) {
  stop();
  value_ = seconds;
  timer_ = timers_->start(1000, [this] { tick(); });
  if (changed_) changed_();
}

void CodeCountdown::stop() {
  if (timer_) timers_->cancel(timer_);
  timer_ = 0;
}

void CodeCountdown::tick() {
  timer_ = 0;
  if (value_ > 1) {
    --value_;
    timer_ = timers_->start(1000, [this] { tick(); });
  } else {
    value_ = 0;
  }
  if (changed_) changed_();
}

async::Future<StoredLogin> readStoredLogin(AccountServices s) {
  StoredLogin stored;
  if (Preferences* p = s.preferences()) {
    stored.autoLogin = p->getBool("autoLogin").value_or(false);
    stored.rememberAccount = p->getBool("rememberAccount").value_or(false);
    stored.email = p->getString("email").value_or("");
    stored.hasLoggedInBefore = p->getBool("hasLoggedInBefore").value_or(false);
  }
  if (CredentialStore* secrets = s.secrets())
    stored.password = co_await panel::readSecret(*secrets, panel::kPasswordKey);
  co_return stored;
}

async::Future<void> saveLoginPreferences(AccountServices s, std::string email, std::string password,
                                         bool autoLogin) {
  try {
    co_await storeValue(s.preferences(), "hasLoggedInBefore", true);
    co_await storeCredentials(s, std::move(email), std::move(password));
    co_await storeValue(s.preferences(), "autoLogin", autoLogin);
    co_await storeValue(s.preferences(), "rememberAccount", !autoLogin);
  } catch (const std::exception& e) {
    logApp(std::string("sign-in: preferences not stored: ") + e.what(), AppLogLevel::warning);
  }
}

async::Future<void> saveRegisteredAccount(AccountServices s, std::string email,
                                          std::string password) {
  co_await storeCredentials(s, std::move(email), std::move(password));
  co_await storeValue(s.preferences(), "autoLogin", false);
  co_await storeValue(s.preferences(), "rememberAccount", true);
}

}  // namespace tessik::app::account
