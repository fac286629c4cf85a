#include "account/routes.h"

#include <QTimer>
#include <QVBoxLayout>

#include "account/auth_widgets.h"
#include "account/change_password_page.h"
#include "account/login_page.h"
#include "account/register_page.h"
#include "account/reset_password_page.h"
#include "model/app_log.h"

namespace tessik::app::account {

StartPage::StartPage(AccountServices services, Navigator& nav, QWidget* parent)
    : QWidget(parent), s_(std::move(services)), nav_(nav) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new StartPlaceholder(this));
  decide().then([](const async::Future<void>& f) {
    if (f.failed()) f.ignoreFailure();
  });
}

StartPage::~StartPage() {
  *alive_ = false;
}

async::Future<void> StartPage::decide() {
  auto alive = alive_;
  bool in = false;
  try {
    in = co_await s_.panel->session().startPanelSession();
  } catch (const std::exception& e) {
    logApp(std::string("start: the session could not be restored: ") + e.what(),
           AppLogLevel::warning);
  }
  if (!*alive) co_return;
  signedIn_ = in;
  // After the frame in which it decided, while it is still the page shown.
  QTimer::singleShot(0, &nav_, [this, alive, in] {
    if (*alive && nav_.currentPage() == this) nav_.replaceTop(in ? "/home" : "/login");
  });
}

Navigator::Builder accountRoutes(AccountServices s, std::function<QWidget*(Navigator& nav)> home) {
  return [s, home](const std::string& route, Navigator& nav) -> QWidget* {
    if (route == "/") return new StartPage(s, nav);
    if (route == "/login") return new LoginPage(s, nav);
    if (route == "/register") return new RegisterPage(s, nav);
    if (route == "/reset_password") return new ResetPasswordPage(s, nav);
    if (route == "/change_password") return changePasswordRoute(s, nav);
    if (route == "/home" && home) return home(nav);
    return nullptr;
  };
}

}  // namespace tessik::app::account
