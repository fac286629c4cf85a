#pragma once

// The registration page ("/register"): the panel's guest rules loaded first (a code field
// only with "is_email_verify" 1, a required invitation code only with "is_invite_force" 1, a
// domain picker with a whitelist), an invitation link on the clipboard filling the code, the
// e-mail code with its 60-second countdown, and the registration, which remembers the account
// and signs in.
//
// Threads: the event loop's thread.

#include <QComboBox>
#include <QLabel>
#include <QWidget>
#include <memory>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/auth_widgets.h"
#include "account/code_form_page.h"
#include "account/navigator.h"

namespace tessik::app::account {

// The guest configuration: the probe's cached copy, else a request; normalised.
async::Future<Json> getGuestConfig(panel::PanelServices& panel);

class RegisterPage : public CodeFormPage {
 public:
  RegisterPage(AccountServices services, Navigator& nav, QWidget* parent = nullptr);
  ~RegisterPage() override;

  async::Future<void> loadRegisterConfig();
  async::Future<void> checkClipboardInviteCode();
  async::Future<void> sendRegisterEmailCode();
  async::Future<void> submitRegister();

  bool configLoading() const { return configLoading_; }
  const RegisterRules& rules() const { return rules_; }
  std::string address() const { return email_.address; }
  FormField* emailField() const { return emailField_; }
  QComboBox* domainPicker() const { return domains_; }
  FormField* passwordField() const { return password_; }
  FormField* inviteField() const { return invite_; }
  FormField* codeField() const { return code_; }
  CodeSendButton* sendButton() const { return send_; }
  LoginButton* registerButton() const { return register_; }
  ErrorBanner* banner() const { return banner_; }
  QWidget* loadingView() const { return loading_; }
  async::Future<void> started() const { return started_; }

 private:
  void retext();
  void refresh() override;
  bool validate();
  void onEmailChanged(const QString& text);

  AuthFrame* frame_ = nullptr;
  QWidget* loading_ = nullptr;
  QLabel* loadingText_ = nullptr;
  QLabel* heading_ = nullptr;
  QLabel* subtitle_ = nullptr;
  ErrorBanner* banner_ = nullptr;
  FormField* emailField_ = nullptr;
  QComboBox* domains_ = nullptr;
  FormField* password_ = nullptr;
  FormField* invite_ = nullptr;
  FormField* code_ = nullptr;
  CodeSendButton* send_ = nullptr;
  LoginButton* register_ = nullptr;
  QLabel* already_ = nullptr;
  QPushButton* back_ = nullptr;

  bool configLoading_ = true;
  RegisterRules rules_;
  std::optional<std::string> chosen_;
  RegisterEmail email_;
  Timers::Id fillTimer_ = 0;
  std::optional<async::Promise<void>> fillWait_;
  async::Future<void> started_;
};

}  // namespace tessik::app::account
