#include <QDateTime>

#include "account/account_centre_page.h"
#include "account/home_prompts.h"
#include "account/notice_bar.h"
#include "account/notice_centre.h"
#include "account/subscription_card.h"
#include "controls/message_layer.h"
#include "home/dashboard_page.h"
#include "model/providers.h"
#include "model/timers.h"
#include "root/app_root.h"
#include "root/areas.h"
#include "shop/shop_entry.h"

namespace tessik::app::root {
namespace {

constexpr std::int64_t kAccountSnackMs = 4000;

// What the dashboard gets in place of a view that has nothing to show without an account.
QWidget* nothingShown(QWidget* parent) {
  auto* none = new QWidget(parent);
  none->hide();
  return none;
}

// The account pages' snack bars all last 4 seconds; the failures the pages colour as errors (the
// plan detail's, the home card's) stand in the error colour.
std::function<void(const std::string&)> accountSnack(AppRoot& root, bool error) {
  return [&root, error](const std::string& text) {
    root.messageLayer().showMessage(QString::fromStdString(text), std::nullopt, kAccountSnackMs,
                                    error);
  };
}

}  // namespace

void installAccountCentre(AppRoot& root) {
  auto snack = accountSnack(root, false);
  account::AccountServices services;
  services.container = &root.container();
  services.panel = &root.panel();
  auto timers = makeEventLoopTimers();
  services.timers = timers;
  services.nowMs = [] { return Int{QDateTime::currentMSecsSinceEpoch()}; };
  services.openPlanPurchase = [](QWidget* context, const panel::PlanDetail& plan, bool forReset) {
    shop::openPlanPurchase(context, plan, forReset);
  };
  root.keep(timers);
  root.pages().add(PageLabel::profile, [&root, services, snack](QWidget* parent) -> QWidget* {
    account::AccountCentre::Options o;
    o.services = services;
    o.removeProfile = account::storedProfileRemoval(root.container());
    // The same way out as an expired login: the sign-in page, every other route gone.
    o.goToLogin = [&root] { root.showRoute("/login"); };
    o.snack = snack;
    o.errorSnack = accountSnack(root, true);
    o.resetHomeFlags = account::resetHomePromptFlags;
    return new account::AccountCentrePage(std::move(o), parent);
  });
  // The notice line above the dashboard's connection card, opening the notice centre.
  auto additions = std::make_shared<home::DashboardAdditions>(
      *root.container().read(home::dashboardAdditionsProvider));
  additions->push_back([services, snack, activity = root.activity()](QWidget* parent) -> QWidget* {
    return new account::NoticeBar({services,
                                   [services, snack](QWidget* context) {
                                     account::openNoticeCentre(context, {services, snack});
                                   },
                                   activity},
                                  parent);
  });
  // The subscription card below it, for a signed-in user only.
  additions->push_back([&root, services, snack](QWidget* parent) -> QWidget* {
    if (!services.panel->client().getToken()) return nothingShown(parent);
    return new account::SubscriptionCard({services, snack, {}, accountSnack(root, true)}, parent);
  });
  // The home page's notice pop-up and check-in prompt, with it while it lives.
  additions->push_back([services](QWidget* parent) -> QWidget* {
    if (!services.panel->client().getToken()) return nothingShown(parent);
    return new account::HomePrompts({services, {}, {}, {}}, parent);
  });
  root.panel().session().setResetHomeFlags(account::resetHomePromptFlags);
  root.container().set(home::dashboardAdditionsProvider,
                       std::shared_ptr<const home::DashboardAdditions>(std::move(additions)));
}

}  // namespace tessik::app::root
