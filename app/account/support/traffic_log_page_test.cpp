#include "account/support/traffic_log_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "account/account_testing.h"
#include "controls/adaptive.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::support {
namespace {

using account::testing::Bench;
using account::testing::waitFor;

class TrafficLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
    s.panel = b.services.get();
    s.timers = b.timers;
  }
  // The page in its sheet frame with the Refresh action, as the account centre opens it.
  TrafficLogPage* open(const Json& route) {
    b.standIn->route("GET /api/v1/user/stat/getTrafficLog", route);
    auto* page = new TrafficLogPage(s);
    frame = std::make_unique<controls::SheetFrame>(SheetType::sideSheet, "Traffic detail", page,
                                                   QList<QWidget*>{page->refreshButton()});
    frame->resize(450, 600);
    frame->show();
    EXPECT_TRUE(waitFor([&] { return !page->loading(); }));
    return page;
  }
  static std::string label(QWidget& page, const char* name) {
    auto* l = page.findChild<QLabel*>(QString::fromLatin1(name));
    return l ? l->text().toStdString() : "(none)";
  }
  Bench b;
  SupportServices s;
  std::unique_ptr<controls::SheetFrame> frame;
};

TEST_F(TrafficLogTest, ShowsADayPerCardWithItsTotal) {
  auto* page =
      open(Json{{"json",
                 {{"data", Json::array({{{"u", 600}, {"d", 600}, {"record_at", 1'750'000'000}},
                                        {{"u", 1'073'741'824},
                                         {"d", 1023},
                                         {"record_at", 1'750'086'400},
                                         {"server_rate", "1.5"}}})}}}});
  ASSERT_EQ(page->records().size(), 2u);
  QCoreApplication::processEvents();
  EXPECT_EQ(label(*page, "trafficTotal"), "1.17 KB");
  EXPECT_EQ(label(*page, "trafficRate"), "Magnification:1.0x");
  auto rates = page->findChildren<QLabel*>(QStringLiteral("trafficRate"));
  ASSERT_EQ(rates.size(), 2);
  EXPECT_EQ(rates[1]->text().toStdString(), "Magnification:1.5x");
  ui::testing::screenshot(*frame, "support_traffic_log");
  // Refresh: the indicator stays 500 ms after the records are back.
  page->refreshButton()->click();
  ASSERT_TRUE(waitFor([&] { return page->refreshing() && !page->loading(); }));
  b.advance(400);
  EXPECT_TRUE(page->refreshing());
  EXPECT_FALSE(page->refreshButton()->isEnabled());
  b.advance(200);
  EXPECT_TRUE(waitFor([&] { return !page->refreshing(); }));
  EXPECT_TRUE(page->refreshButton()->isEnabled());
}

TEST_F(TrafficLogTest, FailuresAndTheEmptyLog) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"json", {{"data", Json::array({{{"server_rate", 1.5}}})}}}},
       "Failed to get traffic log: [0].server_rate: expected a text, found a number"},
      {Json{{"json", {{"message", nullptr}, {"data", nullptr}}}},
       "Failed to get traffic log: Failed to get traffic log"},
      {Json{{"json", {{"message", "no data here"}}}}, "Failed to get traffic log: no data here"},
      {Json{{"status", 403}, {"json", {{"message", "x"}}}},
       "Login status has expired, please log in again"},
  };
  for (const auto& [route, text] : cases) {
    auto* page = open(route);
    EXPECT_EQ(page->errorText().value_or(""), text) << route.dump();
  }
  auto* page = open(Json{{"json", {{"data", Json::array()}}}});
  EXPECT_FALSE(page->errorText());
  EXPECT_NE(label(*page, "trafficLogState").find("No traffic record"), std::string::npos);
  b.services->client().setTokenValue(std::nullopt);
  page = open(Json{{"json", {{"data", Json::array()}}}});
  EXPECT_EQ(page->errorText().value_or(""), "Not logged in, unable to get traffic log");
}

}  // namespace
}  // namespace tessik::app::support
