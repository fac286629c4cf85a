#include "account/home_prompts.h"

#include <gtest/gtest.h>

#include "account/account_testing.h"
#include "panel/panel_session.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::remoteConfigFor;
using testing::waitFor;

constexpr const char* kNotices = "GET /api/v1/user/notice/fetch";
constexpr Int kPromptNowSeconds = 1'750'000'000;

class Prompts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    resetHomePromptFlags();
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
    notices(Json::array());
    checkInSetting(1);
  }
  void TearDown() override { resetHomePromptFlags(); }
  void notices(Json list) { b.standIn->route(kNotices, Json{{"json", {{"data", list}}}}); }
  void checkInSetting(Json value) {
    Json config = remoteConfigFor(b.standIn->origin());
    config["checkIn"] = std::move(value);
    b.standIn->route("GET /cfg", Json{{"text", config.dump()}});
  }
  void runningPlan(std::optional<std::string> email = "a@b.c") {
    if (email) b.services->session().setUserInfo(panel::UserInfo{*email, 0, 0});
    SubscribeInfo sub;
    sub.plan.id = 1;
    sub.expiredAt = kPromptNowSeconds + 86400;
    b.services->session().setSubscribeInfo(sub);
  }
  std::unique_ptr<HomePrompts> start() {
    HomePrompts::Options o;
    o.services = b.account();
    o.showNotice = [this](QWidget*, const std::string& title, const std::string&) {
      popups.push_back(title);
    };
    o.showCheckIn = [this](QWidget*, const std::string& key) { checkIns.push_back(key); };
    o.now = [] { return QDateTime::fromSecsSinceEpoch(kPromptNowSeconds); };
    return std::make_unique<HomePrompts>(std::move(o), nullptr);
  }
  // Moves the page's clock while the panel's answers arrive in real time.
  void run(std::int64_t ms) {
    for (std::int64_t t = 0; t < ms; t += 100) {
      b.timers->advance(100);
      QTest::qWait(5);
    }
  }
  // The start of the prompts: the 500 ms wait, then the configuration and the notices.
  void throughNotices() {
    const size_t before = b.standIn->requests(kNotices).size();
    run(500);
    ASSERT_TRUE(waitFor([&] { return b.standIn->requests(kNotices).size() > before; }));
    QTest::qWait(50);
  }
  std::string today() { return localDateText(QDateTime::fromSecsSinceEpoch(kPromptNowSeconds)); }

  Bench b;
  std::vector<std::string> popups;
  std::vector<std::string> checkIns;
};

TEST_F(Prompts, TheProductsNoticePopsUpOncePerSignIn) {
  notices(Json::array({{{"show", 1}, {"title", "other"}, {"tags", {"x"}}},
                       {{"show", 1}, {"title", "first"}, {"tags", {"Fenwix"}}},
                       {{"show", 1}, {"title", "second"}, {"tags", {"Fenwix"}}}}));
  checkInSetting(0);
  auto home = start();
  throughNotices();
  EXPECT_TRUE(popups.empty());
  run(600);
  EXPECT_EQ(popups, std::vector<std::string>{"first"});
  EXPECT_TRUE(noticePopupShown());
  // The home page again in the same run: no second pop-up, no request for it.
  home = start();
  run(1500);
  EXPECT_EQ(popups.size(), 1u);
  // After a logout and a new sign-in it comes again.
  resetHomePromptFlags();
  home = start();
  throughNotices();
  run(600);
  EXPECT_EQ(popups.size(), 2u);
}

TEST_F(Prompts, ANoticeWithoutTheTagNeverPopsUp) {
  notices(Json::array({{{"show", 1}, {"title", "t"}, {"tags", {"other"}}}, {{"show", 1}}}));
  auto home = start();
  throughNotices();
  run(600);
  EXPECT_TRUE(popups.empty());
  EXPECT_TRUE(noticePopupShown());
}

TEST_F(Prompts, CheckInOnlyWhenOnARunningPlanNotClaimedToday) {
  struct Case {
    const char* name;
    Json setting;
    bool plan;
    bool claimedToday;
    std::optional<std::string> email;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"on", 1, true, false, "a@b.c", "checkin_last_shown_date_a@b.c"},
      {"claimed today", 1, true, true, "a@b.c", std::nullopt},
      {"no e-mail", 1, true, false, std::nullopt, "checkin_last_shown_date"},
      {"setting 2", 2, true, false, "a@b.c", std::nullopt},
      {"setting missing", nullptr, true, false, "a@b.c", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetHomePromptFlags();
    checkIns.clear();
    b.services->session().clearCachedUserInfo();
    if (c.setting.is_null()) {
      b.standIn->route("GET /cfg", Json{{"text", remoteConfigFor(b.standIn->origin()).dump()}});
    } else {
      checkInSetting(c.setting);
    }
    runningPlan(c.email);
    const std::string key = checkinDateKey(c.email);
    if (c.claimedToday) {
      b.prefs->setString(key, today());
    } else {
      b.prefs->remove(key);
    }
    auto home = start();
    throughNotices();
    run(700);
    EXPECT_TRUE(checkIns.empty());
    run(200);
    EXPECT_EQ(checkIns, c.key ? std::vector<std::string>{*c.key} : std::vector<std::string>{});
    EXPECT_TRUE(checkInPromptHandled());
  }
}

TEST_F(Prompts, TheCheckInWaitsFiveSecondsForTheSubscription) {
  for (std::int64_t arrives : {4000, 6000}) {
    SCOPED_TRACE(arrives);
    resetHomePromptFlags();
    checkIns.clear();
    b.services->session().clearCachedSubscribeInfo();
    auto home = start();
    throughNotices();
    run(arrives);
    runningPlan();
    run(1200);
    EXPECT_EQ(checkIns.size(), arrives < 5000 ? 1u : 0u);
  }
}

TEST(PromptRules, DateKeyAndPopupChoice) {
  EXPECT_EQ(checkinDateKey(std::string("me@x.y")), "checkin_last_shown_date_me@x.y");
  EXPECT_EQ(checkinDateKey(std::string()), "checkin_last_shown_date");
  EXPECT_EQ(localDateText(QDateTime(QDate(2025, 3, 7), QTime(23, 59))), "2025-03-07");
  const auto none = popupNoticeOf({});
  EXPECT_FALSE(none.has_value());
  EXPECT_THROW(popupNoticeOf({Json{{"show", 1}, {"tags", "Fenwix"}}}), std::exception);
}

class CheckinDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
  }
  std::unique_ptr<CheckinDialog> open() {
    auto d = std::make_unique<CheckinDialog>(
        b.account(), "checkin_last_shown_date_a@b.c",
        [] { return QDateTime::fromSecsSinceEpoch(kPromptNowSeconds); }, [this] { ++closed; });
    d->resize(360, 320);
    d->show();
    return d;
  }
  size_t claims() { return b.standIn->requests("GET /api/v1/user/checkin").size(); }
  Bench b;
  int closed = 0;
};

TEST_F(CheckinDialogTest, AClaimStoresTodayAndLaterStoresNothing) {
  b.standIn->route("GET /api/v1/user/checkin",
                   Json{{"json", {{"message", "You got 1 GB"}, {"data", false}}}});
  auto d = open();
  d->laterButton()->click();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(b.prefs->getString("checkin_last_shown_date_a@b.c"), std::nullopt);
  // Two quick presses send one claim.
  d->claimButton()->click();
  d->claimButton()->click();
  ASSERT_TRUE(waitFor([&] { return d->done(); }));
  EXPECT_EQ(claims(), 1u);
  EXPECT_EQ(d->messageLabel()->text(), QStringLiteral("You got 1 GB"));
  EXPECT_FALSE(d->claimButton()->isVisibleTo(d.get()));
  EXPECT_EQ(d->laterButton()->text(), QStringLiteral("Close"));
  EXPECT_EQ(b.prefs->getString("checkin_last_shown_date_a@b.c"),
            localDateText(QDateTime::fromSecsSinceEpoch(kPromptNowSeconds)));
  ui::testing::screenshot(*d, "checkin_done");
}

TEST_F(CheckinDialogTest, AFailedClaimCanBeTriedAgain) {
  b.standIn->route("GET /api/v1/user/checkin", Json{{"json", {{"data", nullptr}}}});
  auto d = open();
  d->claimButton()->click();
  ASSERT_TRUE(waitFor([&] { return !d->busy() && d->messageLabel()->isVisibleTo(d.get()); }));
  EXPECT_FALSE(d->done());
  EXPECT_TRUE(d->messageLabel()->text().startsWith(QStringLiteral("签到失败")))
      << d->messageLabel()->text().toStdString();
  EXPECT_TRUE(d->claimButton()->isEnabled());
  EXPECT_EQ(b.prefs->getString("checkin_last_shown_date_a@b.c"), std::nullopt);
  // A claim answered after the dialog closed stores nothing.
  b.standIn->route("GET /api/v1/user/checkin", Json{{"json", {{"data", true}}}, {"hold", true}});
  d->claimButton()->click();
  ASSERT_TRUE(waitFor([&] { return claims() == 2; }));
  d.reset();
  b.standIn->release("GET /api/v1/user/checkin");
  QTest::qWait(200);
  EXPECT_EQ(b.prefs->getString("checkin_last_shown_date_a@b.c"), std::nullopt);
}

}  // namespace
}  // namespace tessik::app::account
