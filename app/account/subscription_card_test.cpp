#include "account/subscription_card.h"

#include <gtest/gtest.h>

#include "account/account_testing.h"
#include "home/home_logic.h"
#include "model/providers.h"
#include "panel/panel_session.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

constexpr Int kCardNowSeconds = 1'750'000'000;
constexpr Int kGb = Int{1} << 30;

class HomeCard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
    b.standIn->route("GET /api/v1/user/info", Json{{"json", {{"data", {{"email", "a@b.c"}}}}}});
    subscription(usedUp());
  }
  static Json usedUp() {
    return Json{{"plan", {{"id", 1}, {"name", "Basic"}}},
                {"expired_at", kCardNowSeconds + 86400 * 20},
                {"u", 60 * kGb},
                {"d", 40 * kGb},
                {"transfer_enable", 100 * kGb},
                {"allow_new_period", 1}};
  }
  void subscription(Json data) {
    b.standIn->route("GET /api/v1/user/getSubscribe", Json{{"json", {{"data", std::move(data)}}}});
  }
  std::unique_ptr<SubscriptionCard> open() {
    SubscriptionCard::Options o;
    o.services = b.account();
    o.snack = [this](const std::string& text) { snacks.push_back(text); };
    // Failures go to the snack in the error colour.
    o.errorSnack = [this](const std::string& text) { snacks.push_back("error: " + text); };
    o.services.openPlanPurchase = [this](QWidget*, const panel::PlanDetail& plan, bool forReset) {
      purchases.push_back({plan.name, forReset});
    };
    o.confirmNextPeriod = [this](QWidget*) {
      ++asked;
      async::Promise<bool> p;
      p.set(answer);
      return p.future();
    };
    auto card = std::make_unique<SubscriptionCard>(std::move(o));
    card->resize(600, 200);
    card->show();
    return card;
  }
  size_t count(const char* key) { return b.standIn->requests(key).size(); }
  bool settled(SubscriptionCard& card) {
    return waitFor([&] { return !card.state().loading && !card.state().busy; });
  }

  Bench b;
  std::vector<std::string> snacks;
  // The purchase pages opened: the plan's name, and whether for the reset package.
  std::vector<std::pair<std::string, bool>> purchases;
  bool answer = false;
  int asked = 0;
};

TEST_F(HomeCard, HeldAccountDataShowsWithoutARequest) {
  b.services->session().setUserInfo(panel::UserInfo{"a@b.c", 0, 0});
  SubscribeInfo sub;
  sub.plan.id = 1;
  sub.plan.name = "Basic";
  sub.expiredAt = kCardNowSeconds + 86400 * 3 + 3600;
  sub.u = 40 * kGb;
  sub.d = 45 * kGb;
  sub.transferEnable = 100 * kGb;
  b.services->session().setSubscribeInfo(sub);
  auto card = open();
  EXPECT_EQ(card->shownView(), 2);
  EXPECT_EQ(card->trafficLabel()->text(), QStringLiteral("85.00 GB/100.00 GB"));
  EXPECT_EQ(card->planButton()->text(), QStringLiteral("Remaining 3 days,renew now"));
  EXPECT_FALSE(card->nextPeriodButton()->isVisibleTo(card.get()));
  EXPECT_TRUE(b.c.read(home::planStatusProvider).valid);
  QCoreApplication::processEvents();
  EXPECT_EQ(count("GET /api/v1/user/info"), 0u);
  ui::testing::screenshot(*card, "home_subscription_card");
}

TEST_F(HomeCard, PlanStatusFollowsTheLoadedPlan) {
  struct Case {
    const char* name;
    Json data;
    bool valid;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"no plan", Json{{"plan", nullptr}, {"expired_at", kCardNowSeconds + 86400}}, false,
       "noPlan"},
      {"expired",
       Json{{"plan", {{"id", 2}, {"name", "Old"}}}, {"expired_at", kCardNowSeconds - 60}}, false,
       "planExpired"},
      {"running", usedUp(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    subscription(c.data);
    b.services->session().clearCachedUserInfo();
    auto card = open();
    ASSERT_TRUE(settled(*card));
    EXPECT_EQ(card->shownView(), 2);
    const home::PlanStatus st = b.c.read(home::planStatusProvider);
    EXPECT_EQ(st.valid, c.valid);
    if (!c.valid) {
      EXPECT_NE(st.warning, "");
    }
  }
}

TEST_F(HomeCard, StartsTheNextPeriodOnlyWhenConfirmed) {
  b.standIn->route("POST /api/v1/user/newPeriod", Json{{"json", {{"data", true}}}});
  auto card = open();
  ASSERT_TRUE(settled(*card));
  ASSERT_TRUE(card->nextPeriodButton()->isVisibleTo(card.get()));
  card->nextPeriodButton()->click();
  ASSERT_TRUE(settled(*card));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(count("POST /api/v1/user/newPeriod"), 0u);
  const size_t infos = count("GET /api/v1/user/info");

  answer = true;
  card->nextPeriodButton()->click();
  ASSERT_TRUE(waitFor([&] { return !snacks.empty(); }));
  EXPECT_EQ(snacks, std::vector<std::string>{"New period started; traffic updated"});
  EXPECT_EQ(count("POST /api/v1/user/newPeriod"), 1u);
  EXPECT_GT(count("GET /api/v1/user/info"), infos);
  EXPECT_TRUE(card->nextPeriodButton()->isEnabled());

  snacks.clear();
  b.standIn->route("POST /api/v1/user/newPeriod",
                   Json{{"status", 400}, {"json", {{"message", "m"}}}});
  card->nextPeriodButton()->click();
  ASSERT_TRUE(waitFor([&] { return !snacks.empty(); }));
  EXPECT_EQ(snacks,
            std::vector<std::string>{"error: Operation failed, please try again later.: m"});
  ASSERT_TRUE(settled(*card));
  EXPECT_TRUE(card->nextPeriodButton()->isEnabled());
}

TEST_F(HomeCard, ThePlanButtonOpensThePurchasePageForTheResetPackageWhenNearlyUsedUp) {
  b.standIn->route(
      "GET /api/v1/user/plan/fetch",
      Json{{"json", {{"data", {{"id", 1}, {"name", "Basic"}, {"reset_price", 500}}}}}});
  struct Case {
    const char* name;
    Int usedGb;
    const char* label;
    bool forReset;
  };
  for (const Case& c : {Case{"85 % used", 85, "Buy Reset Package", true},
                        Case{"half used", 50, "Renew Plan", false}}) {
    SCOPED_TRACE(c.name);
    Json data = usedUp();
    data["allow_new_period"] = 0;
    data["u"] = c.usedGb * kGb;
    data["d"] = 0;
    subscription(data);
    b.services->session().clearCachedUserInfo();
    purchases.clear();
    auto card = open();
    ASSERT_TRUE(settled(*card));
    ASSERT_TRUE(card->planButton()->isVisibleTo(card.get()));
    EXPECT_EQ(card->planButton()->text().toStdString(), c.label);
    card->planButton()->click();
    ASSERT_TRUE(waitFor([&] { return !purchases.empty(); }));
    EXPECT_EQ(purchases, (std::vector<std::pair<std::string, bool>>{{"Basic", c.forReset}}));
    EXPECT_TRUE(snacks.empty());
  }
}

TEST_F(HomeCard, AFailedLoadShowsItsTextWithRetry) {
  b.standIn->route("GET /api/v1/user/info", Json{{"status", 500}, {"text", "down"}});
  auto card = open();
  ASSERT_TRUE(settled(*card));
  EXPECT_EQ(card->shownView(), 1);
  EXPECT_TRUE(card->errorLabel()->text().startsWith(QStringLiteral("Failed to get user info")))
      << card->errorLabel()->text().toStdString();
  // An account refresh anywhere reloads the card.
  b.standIn->route("GET /api/v1/user/info", Json{{"json", {{"data", {{"email", "a@b.c"}}}}}});
  toggleAccountRefresh(b.c);
  ASSERT_TRUE(waitFor([&] { return card->shownView() == 2; }));
}

TEST(HomeCardRules, NextPeriodIsOfferedForAUsedUpRunningPlan) {
  const Int now = kCardNowSeconds * 1000;
  SubscribeInfo base;
  base.plan.id = 1;
  base.expiredAt = kCardNowSeconds + 86400;
  base.u = 50;
  base.d = 50;
  base.transferEnable = 100;
  base.allowNewPeriod = true;
  EXPECT_TRUE(offersNextPeriod(base, now, true));
  EXPECT_FALSE(offersNextPeriod(base, now, false));
  SubscribeInfo s = base;
  s.allowNewPeriod = false;
  EXPECT_FALSE(offersNextPeriod(s, now, true));
  s = base;
  s.d = 49;
  EXPECT_FALSE(offersNextPeriod(s, now, true));
  s = base;
  s.transferEnable = 0;
  s.u = s.d = 0;
  EXPECT_FALSE(offersNextPeriod(s, now, true));
  s = base;
  s.expiredAt = kCardNowSeconds - 1;
  EXPECT_FALSE(offersNextPeriod(s, now, true));
}

}  // namespace
}  // namespace tessik::app::account
