#pragma once

// The password reset ("/reset_password"): the e-mail, a code sent to it (60 seconds before the
// next), the new password; a success closes the page with its message on the sign-in page.
// The remembered sign-in values are not touched.
//
// Threads: the event loop's thread.

#include <QWidget>
#include <memory>

#include "account/account_logic.h"
#include "account/account_services.h"
#include "account/auth_widgets.h"
#include "account/code_form_page.h"
#include "account/navigator.h"

namespace tessik::app::account {

class ResetPasswordPage : public CodeFormPage {
 public:
  ResetPasswordPage(AccountServices services, Navigator& nav, QWidget* parent = nullptr);

  async::Future<void> sendResetEmailCode();
  async::Future<void> submitResetPassword();

  FormField* emailField() const { return email_; }
  FormField* codeField() const { return code_; }
  FormField* passwordField() const { return password_; }
  CodeSendButton* sendButton() const { return send_; }
  LoginButton* submitButton() const { return submit_; }
  ErrorBanner* banner() const { return banner_; }

 private:
  void retext();
  void refresh() override;
  bool validate();

  QLabel* heading_ = nullptr;
  QLabel* subtitle_ = nullptr;
  ErrorBanner* banner_ = nullptr;
  FormField* email_ = nullptr;
  FormField* code_ = nullptr;
  FormField* password_ = nullptr;
  CodeSendButton* send_ = nullptr;
  LoginButton* submit_ = nullptr;
  QLabel* remember_ = nullptr;
  QPushButton* back_ = nullptr;
};

}  // namespace tessik::app::account
