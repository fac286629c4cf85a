#include "account/notice_bar.h"

#include <gtest/gtest.h>

#include "account/account_testing.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

TEST(NoticeBarText, TheNewestShownNoticeAsOneLine) {
  struct Case {
    const char* name;
    Json notices;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"none", Json::array(), std::nullopt},
      {"not shown", Json::array({{{"show", 0}, {"content", "hidden"}}}), std::nullopt},
      {"only tags", Json::array({{{"show", 1}, {"content", "<div><img src=\"x.png\"></div>"}}}),
       std::nullopt},
      {"blanks", Json::array({{{"show", 1}, {"content", "  \n\t "}}}), std::nullopt},
      {"markdown", Json::array({{{"show", 1}, {"content", "# Up\n\n**Fast** lines\nnow"}}}),
       "Up Fast lines now"},
      {"newest by date",
       Json::array({{{"show", 1}, {"content", "old"}, {"created_at", 100}},
                    {{"show", true}, {"content", "new"}, {"created_at", 200}},
                    {{"show", 0}, {"content", "hidden"}, {"created_at", 300}}}),
       "new"},
      {"first among equals",
       Json::array({{{"show", 1}, {"content", "first"}}, {{"show", 1}, {"content", "second"}}}),
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = latestNoticeText(c.notices.get<std::vector<Json>>());
    EXPECT_EQ(got ? std::optional(got->toStdString()) : std::nullopt, c.text);
  }
  EXPECT_EQ(marqueePeriodMs(100), 45000);
  EXPECT_EQ(marqueePeriodMs(2000), 70000);
  EXPECT_EQ(marqueePeriodMs(9000), 180000);
}

TEST(NoticeBarView, ShowsTheNoticeAndOpensTheCentreOnATap) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.services->client().setTokenValue("TOKEN");
  b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
  b.standIn->route("GET /api/v1/user/notice/fetch",
                   Json{{"json", {{"data", {{{"show", 1}, {"content", "Maintenance tonight"}}}}}}});
  QWidget host;
  int opened = 0;
  auto* bar = new NoticeBar({b.account(), [&](QWidget*) { ++opened; }, {}}, &host);
  host.resize(500, 100);
  host.show();
  EXPECT_TRUE(bar->loading());
  EXPECT_FALSE(bar->isVisible());
  ASSERT_TRUE(waitFor([&] { return !bar->loading(); }));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->text(), QStringLiteral("Maintenance tonight"));
  EXPECT_GT(bar->cycleWidth(), 48);
  EXPECT_EQ(bar->animation()->state(), QAbstractAnimation::Running);
  bar->click();
  EXPECT_EQ(opened, 1);

  // A failing panel leaves no bar.
  b.standIn->route("GET /api/v1/user/notice/fetch", Json{{"status", 500}, {"text", "down"}});
  auto* failed = new NoticeBar({b.account(), {}, {}}, &host);
  ASSERT_TRUE(waitFor([&] { return !failed->loading(); }));
  EXPECT_FALSE(failed->isVisible());
  EXPECT_EQ(failed->sizeHint(), QSize(0, 0));
}

// The scroll stands still while the app is in the background and goes on from where it stood;
// a bar without a notice has no scroll to start, in the foreground or not.
TEST(NoticeBarView, TheScrollFollowsTheAppsLifecycle) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.services->client().setTokenValue("TOKEN");
  b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
  auto activity = std::make_shared<ui::AppActivity>();
  QWidget host;
  b.standIn->route("GET /api/v1/user/notice/fetch", Json{{"json", {{"data", Json::array()}}}});
  auto* empty = new NoticeBar({b.account(), {}, activity}, &host);
  ASSERT_TRUE(waitFor([&] { return !empty->loading(); }));
  b.standIn->route("GET /api/v1/user/notice/fetch",
                   Json{{"json", {{"data", {{{"show", 1}, {"content", "Maintenance tonight"}}}}}}});
  auto* bar = new NoticeBar({b.account(), {}, activity}, &host);
  host.resize(500, 100);
  host.show();
  ASSERT_TRUE(waitFor([&] { return !bar->loading(); }));
  ASSERT_EQ(bar->animation()->state(), QAbstractAnimation::Running);
  for (const auto away : {Qt::ApplicationInactive, Qt::ApplicationSuspended}) {
    activity->change(away);
    EXPECT_EQ(bar->animation()->state(), QAbstractAnimation::Paused) << away;
    const int stood = bar->animation()->currentTime();
    activity->change(Qt::ApplicationHidden);
    EXPECT_EQ(bar->animation()->state(), QAbstractAnimation::Paused) << away;
    activity->change(Qt::ApplicationActive);
    EXPECT_EQ(bar->animation()->state(), QAbstractAnimation::Running) << away;
    EXPECT_EQ(bar->animation()->currentTime(), stood) << away;
    EXPECT_EQ(empty->animation()->state(), QAbstractAnimation::Stopped) << away;
  }
}

}  // namespace
}  // namespace tessik::app::account
