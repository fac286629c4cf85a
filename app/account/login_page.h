#pragma once

// The sign-in page ("/login"): the e-mail and password form with the exclusive "Remember me"
// and "Auto login" boxes; the quiet configuration load at start and the banner's reloads with
// automatic retries 2, 4, 8, 16 and 32 s apart; the automatic sign-in with a still accepted
// token; the Login button's sign-in, the remembered values and the way to "/home"; the toolbar
// with the language and theme pickers and the customer-service button.
//
// Threads: the event loop's thread.

#include <QCheckBox>
#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/auth_widgets.h"
#include "account/navigator.h"
#include "core/async.h"

namespace tessik::app::account {

class LoginPage : public QWidget {
 public:
  LoginPage(AccountServices services, Navigator& nav, QWidget* parent = nullptr);
  ~LoginPage() override;

  // The page's flows (the buttons call them; tests too).
  async::Future<void> initLoginPage();
  async::Future<void> restoreLoginFields();
  async::Future<void> loadLoginConfig(bool resetRetries = false, bool quiet = false);
  void scheduleConfigRetry();
  void cancelConfigRetry(bool silent = false);
  async::Future<void> tryAutoLogin();
  async::Future<void> submitLogin();
  // The customer-service button: the snack it shows, or the chat it opens (through the
  // support area's "loginCustomerService" opener).
  CustomerServiceLink openLoginCustomerService();

  // What the page shows.
  FormField* emailField() const { return email_; }
  FormField* passwordField() const { return password_; }
  QCheckBox* rememberBox() const { return remember_; }
  QCheckBox* autoLoginBox() const { return autoLogin_; }
  LoginButton* loginButton() const { return login_; }
  ErrorBanner* banner() const { return banner_; }
  QLabel* retryChip() const { return chip_; }
  QToolButton* reloadButton() const { return reload_; }
  QToolButton* customerServiceButton() const { return service_; }
  QWidget* themePicker() const { return themePicker_; }
  QWidget* languagePicker() const { return languagePicker_; }
  AuthFrame* frame() const { return frame_; }
  bool isSigningIn() const { return isSigningIn_; }
  bool autoLoginSettled() const { return autoLoginSettled_; }
  bool configReady() const { return configReady_; }
  int configRetryCount() const { return configRetryCount_; }
  std::optional<int> configRetryCountdown() const { return countdown_; }
  int loginRequestsStarted() const { return loginRequests_; }
  // Configuration loads that have ended, the quiet first one included.
  int configLoadsEnded() const { return configLoadsEnded_; }
  // The start's steps: done once `initLoginPage` has ended.
  async::Future<void> started() const { return started_; }

 private:
  void retext();
  void refresh();
  void setError(std::optional<std::string> text);
  void tick();
  bool validate();
  void leaveForHome();
  panel::PanelApiClient& client() { return s_.panel->client(); }
  panel::RemoteConfigService& config() { return s_.panel->config(); }
  // The remote configuration's "crisp" value; empty without one.
  std::string customerServiceValue();

  AccountServices s_;
  Navigator& nav_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  AuthFrame* frame_ = nullptr;
  QLabel* heading_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* footer_ = nullptr;
  ErrorBanner* banner_ = nullptr;
  FormField* email_ = nullptr;
  FormField* password_ = nullptr;
  QCheckBox* remember_ = nullptr;
  QCheckBox* autoLogin_ = nullptr;
  LoginButton* login_ = nullptr;
  QPushButton* registerLink_ = nullptr;
  QPushButton* forgotLink_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QWidget* languagePicker_ = nullptr;
  QWidget* themePicker_ = nullptr;
  QToolButton* service_ = nullptr;
  QWidget* reloadBox_ = nullptr;
  QLabel* chip_ = nullptr;
  QToolButton* reload_ = nullptr;

  bool isSigningIn_ = false;
  bool isLoadingConfig_ = false;
  bool configUnavailable_ = true;
  bool isAutoSigningIn_ = false;
  bool autoLoginSettled_ = false;
  bool configReady_ = false;
  bool fieldsRestored_ = false;
  int configRetryCount_ = 0;
  bool configRetryScheduled_ = false;
  std::optional<int> countdown_;
  Timers::Id retryTimer_ = 0;
  std::optional<std::string> errorText_;
  int loginRequests_ = 0;
  int configLoadsEnded_ = 0;
  async::Future<void> started_;
};

}  // namespace tessik::app::account
