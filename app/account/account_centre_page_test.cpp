#include "account/account_centre_page.h"

#include <gtest/gtest.h>

#include "account/account_testing.h"
#include "controls/app_modal.h"
#include "panel/panel_session.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

class CentrePage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
    b.standIn->route("GET /api/v1/user/getStat", Json{{"json", {{"data", {0, 0, 0}}}}});
  }
  std::unique_ptr<AccountCentrePage> open(int width) {
    AccountCentre::Options o;
    o.services = b.account();
    auto page = std::make_unique<AccountCentrePage>(std::move(o));
    page->resize(width, 640);
    page->show();
    return page;
  }
  Bench b;
};

TEST_F(CentrePage, ShowsTheCachedAccountAtOnceAtBothWidths) {
  b.standIn->route("GET /api/v1/user/info", Json{{"status", 500}, {"text", "down"}});
  b.services->session().setUserInfo(panel::UserInfo{"john@example.com", 0, 0});
  SubscribeInfo sub;
  sub.plan.id = 1;
  sub.plan.name = "Basic";
  sub.expiredAt = 1'750'000'000 + 3 * 86400 + 3600;
  sub.u = 40LL << 30;
  sub.d = 45LL << 30;
  sub.transferEnable = 100LL << 30;
  sub.deviceLimit = 0;
  b.services->session().setSubscribeInfo(sub);
  for (int width : {900, 380}) {
    SCOPED_TRACE(width);
    auto page = open(width);
    EXPECT_EQ(page->shownView(), 3);
    EXPECT_EQ(page->emailLabel()->text(), QStringLiteral("john@example.com"));
    EXPECT_EQ(page->trafficLabel()->text(), QStringLiteral("85.00 GB / 100.00 GB"));
    EXPECT_EQ(page->renewButton()->text(), QStringLiteral("Remaining 3 days,renew now"));
    EXPECT_TRUE(page->renewButton()->isVisibleTo(page.get()));
    QCoreApplication::processEvents();
    ui::testing::screenshot(*page, width == 900 ? "account_centre_900" : "account_centre_mobile");
    // The quiet refresh fails: the page stays as it was.
    ASSERT_TRUE(waitFor([&] { return !b.standIn->requests("GET /api/v1/user/info").empty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(page->shownView(), 3);
  }
}

TEST_F(CentrePage, WithoutCacheAFailureShowsRetryAndLogout) {
  b.standIn->route("GET /api/v1/user/info", Json{{"status", 500}, {"text", "down"}});
  auto page = open(900);
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }));
  EXPECT_TRUE(page->errorLabel()->text().startsWith(QStringLiteral("Failed to get user info")))
      << page->errorLabel()->text().toStdString();
  ui::testing::screenshot(*page, "account_centre_error");
}

int openModals(QWidget& window) {
  int n = 0;
  for (auto* o : window.findChildren<controls::ModalOverlay*>()) n += o->isVisible();
  return n;
}

TEST_F(CentrePage, ThePlanInfoModalClosesOnEveryPath) {
  b.standIn->route("GET /api/v1/user/info", Json{{"json", {{"data", {{"email", "a@b.c"}}}}}});
  b.standIn->route("GET /api/v1/user/getSubscribe",
                   Json{{"json", {{"data", {{"plan", {{"id", 7}}}}}}}});
  std::vector<std::string> snacks;
  QWidget window;
  window.resize(900, 640);
  AccountCentre::Options o;
  o.services = b.account();
  o.snack = [&](const std::string& t) { snacks.push_back(t); };
  // The plan detail's failure stands in the error colour; the redirect does not.
  o.errorSnack = [&](const std::string& t) { snacks.push_back("error: " + t); };
  std::vector<std::pair<std::string, bool>> purchases;
  o.services.openPlanPurchase = [&](QWidget*, const panel::PlanDetail& plan, bool forReset) {
    purchases.push_back({plan.name, forReset});
  };
  auto* page = new AccountCentrePage(std::move(o), &window);
  page->resize(900, 640);
  window.show();
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 3; }));

  // The detail arrives: the modal goes and the plan's purchase page opens, not for the reset
  // package.
  b.standIn->route("GET /api/v1/user/plan/fetch",
                   Json{{"json", {{"data", {{"id", 7}, {"name", "Basic"}}}}}});
  auto found = page->openRenewalPlan(7);
  ASSERT_TRUE(waitFor([&] { return found.ready(); }));
  ASSERT_TRUE(waitFor([&] { return openModals(window) == 0; }));
  EXPECT_EQ(purchases, (std::vector<std::pair<std::string, bool>>{{"Basic", false}}));
  EXPECT_TRUE(snacks.empty());

  // Held past 30 s: the modal goes, the time-out is named.
  b.standIn->route("GET /api/v1/user/plan/fetch", Json{{"hold", true}});
  auto slow = page->openRenewalPlan(7);
  ASSERT_TRUE(waitFor([&] { return openModals(window) == 1; }));
  b.advance(31000);
  ASSERT_TRUE(waitFor([&] { return slow.ready(); }));
  ASSERT_TRUE(waitFor([&] { return openModals(window) == 0; }));
  ASSERT_EQ(snacks.size(), 1u);
  EXPECT_EQ(snacks[0],
            "error: Failed to get plan info: Request timeout, please check your network "
            "connection and try again");

  // A plan the panel no longer has: the plans page's snack.
  b.standIn->route("GET /api/v1/user/plan/fetch",
                   Json{{"status", 400}, {"json", {{"message", "订阅计划不存在"}}}});
  auto missing = page->openRenewalPlan(7);
  ASSERT_TRUE(waitFor([&] { return missing.ready(); }));
  ASSERT_TRUE(waitFor([&] { return openModals(window) == 0; }));
  EXPECT_EQ(snacks.back(), "Subscription plan does not exist, redirected to plans page");

  // The page goes while the detail loads: the modal is closed all the same.
  b.standIn->route("GET /api/v1/user/plan/fetch", Json{{"hold", true}});
  auto orphan = page->openRenewalPlan(7);
  ASSERT_TRUE(waitFor([&] { return openModals(window) == 1; }));
  delete page;
  b.advance(31000);
  ASSERT_TRUE(waitFor([&] { return orphan.ready(); }));
  EXPECT_TRUE(waitFor([&] { return openModals(window) == 0; }));
  EXPECT_EQ(snacks.size(), 2u);
}

}  // namespace
}  // namespace tessik::app::account
