#pragma once

// The app's routes: "/" the start page, which restores the session and leaves for "/login"
// or "/home" on the stored token alone; the three sign-in pages; the password change; "/home"
// built by the root.
//
// Threads: the event loop's thread.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "account/account_services.h"
#include "account/navigator.h"

namespace tessik::app::account {

class StartPage : public QWidget {
 public:
  StartPage(AccountServices services, Navigator& nav, QWidget* parent = nullptr);
  ~StartPage() override;
  // Known once the session has been restored.
  std::optional<bool> signedIn() const { return signedIn_; }

 private:
  async::Future<void> decide();
  AccountServices s_;
  Navigator& nav_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<bool> signedIn_;
};

// Builds the pages of the routes; "/home" comes from `home`.
Navigator::Builder accountRoutes(AccountServices services,
                                 std::function<QWidget*(Navigator& nav)> home);

}  // namespace tessik::app::account
