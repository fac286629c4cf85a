#pragma once

// What the registration and the reset page share: the services, the busy flag and the banner
// text they keep, and the e-mail code request with its 60-second countdown.
//
// Threads: the event loop's thread.

#include <QWidget>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "account/account_services.h"
#include "account/auth_widgets.h"
#include "account/navigator.h"

namespace tessik::app::account {

class CodeFormPage : public QWidget {
 public:
  int codeCountdown() const { return countdown_.value(); }

 protected:
  CodeFormPage(AccountServices services, Navigator& nav, QWidget* parent);
  ~CodeFormPage() override;
  // Shows the state (busy, banner, countdown) again.
  virtual void refresh() = 0;
  // Nothing during the countdown; an empty address puts `emptyKey` in the banner and sends
  // nothing; else busy while the code is asked for, then the countdown and the snack, or the
  // failure in the banner.
  async::Future<void> sendEmailCode(std::string address, const char* emptyKey);
  // A failure of a flow: into the banner, without "Exception: ".
  void showFailure(const std::exception& e);
  // Puts `content` in the page's frame with the back button; `fields` follow its layout.
  AuthFrame* mountForm(QWidget* content, std::initializer_list<FormField*> fields);
  // The code button, the submit button (busy or labelled `labelKey`) and the banner, as the
  // state says.
  void showFormState(CodeSendButton* send, LoginButton* submit, const char* labelKey,
                     ErrorBanner* banner);
  // The end of a flow that did not leave the page: the failure (if any) in the banner, not
  // busy any more. Nothing once the page is gone.
  void endFlow(const std::shared_ptr<bool>& alive);

  AccountServices s_;
  Navigator& nav_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool busy_ = false;
  std::optional<std::string> errorText_;
  CodeCountdown countdown_;
};

}  // namespace tessik::app::account
