#include "account/account_centre_page.h"

#include <gtest/gtest.h>

#include "account/account_testing.h"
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

}  // namespace
}  // namespace tessik::app::account
