#include "account/knowledge_centre.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include "account/account_testing.h"
#include "account/panel_rich_text.h"
#include "panel/panel_client.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::account {
namespace {

TEST(KnowledgeLanguage, FollowsTheStoredLocale) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "zh-CN"}, {"", "zh-CN"},   {"zh_TW", "zh-TW"}, {"zh_Hant_TW", "zh-TW"},
      {"zh_HK", "zh-CN"},      {"zh", "zh-CN"}, {"zh_CN", "zh-CN"}, {"ja", "ja"},
      {"en_US", "en"},         {"iw", "he"},    {"ru", "ru"},
  };
  for (const auto& [locale, language] : cases) {
    EXPECT_EQ(knowledgeLanguage(locale), language) << locale.value_or("(none)");
  }
}

TEST(KnowledgeTimes, RelativeToNow) {
  const Int now = 1'750'000'000'000;
  const Int s = now / 1000;
  struct Case {
    Int ago;
    std::string text;
  };
  const std::vector<Case> cases = {
      {59 * 60, "59 minutes ago"},
      {23 * 3600 + 59 * 60, "23 hours ago"},
      {6 * 86400 + 23 * 3600, "6 days ago"},
      {30, "0 minutes ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRelativeTime(s - c.ago, now), c.text) << c.ago;
  // A week ago and more: the date; milliseconds read as such.
  const QDate week = QDateTime::fromSecsSinceEpoch(s - 7 * 86400).date();
  EXPECT_EQ(formatRelativeTime(s - 7 * 86400, now), week.toString(Qt::ISODate).toStdString());
  EXPECT_EQ(formatRelativeTime((s - 3600) * 1000, now), "1 hours ago");
  EXPECT_EQ(formatPanelDateTime(s).size(), 16u);
}

class KnowledgePages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
  }
  void serve(Json route) { b.standIn->route("GET /api/v1/user/knowledge/fetch", std::move(route)); }
  testing::Bench b;
};

TEST_F(KnowledgePages, TheListByCategoryOpensAnArticle) {
  const Int s = 1'750'000'000;
  serve(
      Json{{"json",
            {{"data",
              {{"Start",
                {{{"id", 7}, {"category", "Start"}, {"title", "Install"}, {"updated_at", s - 3600}},
                 {{"id", 8}, {"category", "Start"}, {"title", "Sign in"}}}},
               {"Empty", Json::array()}}}}}});
  std::vector<Int> opened;
  KnowledgeListPage page(b.account(), [&](Int id, const std::string&) { opened.push_back(id); });
  page.resize(450, 600);
  page.show();
  ASSERT_TRUE(testing::waitFor([&] { return page.shownView() == 3; }));
  ASSERT_EQ(page.data()->data.size(), 2u);
  EXPECT_EQ(page.data()->data[1].second.size(), 0u);
  const auto requests = b.standIn->requests("GET /api/v1/user/knowledge/fetch");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["query"]["language"], "zh-CN");
  QPushButton* row = nullptr;
  for (auto* b : page.findChildren<QPushButton*>())
    if (b->accessibleName() == QStringLiteral("Install")) row = b;
  ASSERT_NE(row, nullptr);
  row->click();
  EXPECT_EQ(opened, std::vector<Int>{7});
  ui::testing::screenshot(page, "knowledge_list");

  // A list reply, and then a failure: nothing to show, then the error column.
  serve(Json{{"json", {{"data", Json::array()}}}});
  runDetached(page.loadKnowledgeList());
  ASSERT_TRUE(testing::waitFor([&] { return page.shownView() == 2; }));
  serve(Json{{"status", 500}, {"text", "down"}});
  runDetached(page.loadKnowledgeList());
  ASSERT_TRUE(testing::waitFor([&] { return page.shownView() == 1; }));
  EXPECT_NE(page.errorLabel()->text().indexOf(QStringLiteral("Failed to get knowledge list")), -1)
      << page.errorLabel()->text().toStdString();
}

TEST_F(KnowledgePages, AnArticleShowsItsBodyAsRichText) {
  serve(Json{{"json",
              {{"data",
                {{"id", 7},
                 {"category", "Start"},
                 {"title", "Install"},
                 {"body", "# Install\n\n**Download** the app."},
                 {"updated_at", 1'750'000'000}}}}}});
  KnowledgeDetailPage page(b.account(), 7);
  page.resize(600, 600);
  page.show();
  ASSERT_TRUE(testing::waitFor([&] { return page.shownView() == 3; }));
  EXPECT_EQ(page.data()->title, "Install");
  auto* body =
      dynamic_cast<PanelRichText*>(page.findChild<QWidget*>(QStringLiteral("knowledgeBody")));
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->toPlainText().contains(QStringLiteral("Download")));
  EXPECT_EQ(b.standIn->requests("GET /api/v1/user/knowledge/fetch").back()["query"]["id"], "7");
  ui::testing::screenshot(page, "knowledge_detail");
}

}  // namespace
}  // namespace tessik::app::account
