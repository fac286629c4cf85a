#pragma once

// The signed-in user's password change, opened from the account centre's help card in a sheet
// 450 wide: the current password and the new one twice, checked when Submit is pressed, sent
// with the panel's changePassword. A change the panel took ends the session here even when the
// page was closed meanwhile (else the silent re-login would keep the old password); only the
// message and the way to the sign-in page need the page.
//
// Threads: the event loop's thread.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "account/account_services.h"
#include "core/async.h"

namespace tessik::app::account {

class FormField;
class LoginButton;

class ChangePasswordPage : public QWidget {
 public:
  struct Options {
    AccountServices services;
    // What a taken change ends: the service profile, the session, the prompt flags, the
    // badges, the tray.
    std::function<async::Future<void>()> endSession;
    // A 4-second snack message.
    std::function<void(const std::string&)> snack;
    // Closes the page's sheet and shows the sign-in page.
    std::function<void()> leave;
  };
  explicit ChangePasswordPage(Options options, QWidget* parent = nullptr);
  ~ChangePasswordPage() override;

  async::Future<void> submitChangePassword();
  bool submitting() const { return submitting_; }
  FormField* currentField() const { return current_; }
  FormField* newField() const { return new_; }
  FormField* confirmField() const { return confirm_; }
  LoginButton* submitButton() const { return submit_; }

 private:
  // The fields' rules, first failure of each field shown under it.
  bool validate();
  void refresh();

  Options o_;
  FormField* current_;
  FormField* new_;
  FormField* confirm_;
  LoginButton* submit_;
  bool submitting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Opens the page over `from` in its sheet.
void openChangePassword(QWidget* from, ChangePasswordPage::Options options);

class Navigator;
// The page as the "/change_password" route: under a title bar whose back arrow pops it; a taken
// change leaves every route for "/", which finds no sign-in token and shows the sign-in page.
QWidget* changePasswordRoute(AccountServices services, Navigator& nav);

}  // namespace tessik::app::account
