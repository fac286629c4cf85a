#include "account/notice_centre.h"

#include <gtest/gtest.h>

#include <QScrollArea>

#include "account/account_testing.h"
#include "account/panel_rich_text.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::dragBy;
using testing::waitFor;

constexpr const char* kFetch = "GET /api/v1/user/notice/fetch";

Json notice(Json show, std::string title = "", Json extra = Json::object()) {
  Json n{{"show", std::move(show)}, {"content", "Body of " + title}};
  if (!title.empty()) n["title"] = title;
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

class NoticeCentre : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
  }
  void serve(Json notices) { b.standIn->route(kFetch, Json{{"json", {{"data", notices}}}}); }
  std::unique_ptr<NoticeCentrePage> open() {
    NoticeCentrePage::Options o;
    o.services = b.account();
    o.snack = [this](const std::string& text) { snacks.push_back(text); };
    auto page = std::make_unique<NoticeCentrePage>(std::move(o));
    page->resize(400, 640);
    page->show();
    return page;
  }
  std::size_t fetches() { return b.standIn->requests(kFetch).size(); }
  bool settled(NoticeCentrePage& page) {
    return waitFor([&] { return !page.state().refreshing; });
  }
  Bench b;
  std::vector<std::string> snacks;
};

TEST_F(NoticeCentre, ListsShownNoticesInThePanelsOrder) {
  serve(Json::array({notice(1, "one", {{"created_at", 1'750'000'000}}), notice(0, "zero"),
                     notice(true, "", {{"content", ""}}), notice(false, "false"),
                     Json{{"title", "no show"}}, notice(1, "late", {{"created_at", 1}})}));
  auto page = open();
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }));
  const auto cards = page->cards();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]->title(), QStringLiteral("one"));
  EXPECT_EQ(cards[0]->date().toStdString(), *noticeDate(Json{{"created_at", 1'750'000'000}}));
  EXPECT_EQ(cards[0]->date().size(), 10);
  // No title: the centre's name; no date; empty content: no details row, an empty body.
  EXPECT_EQ(cards[1]->title(), QStringLiteral("Notice center"));
  EXPECT_TRUE(cards[1]->date().isEmpty());
  EXPECT_FALSE(cards[1]->hasDetailsRow());
  EXPECT_TRUE(cards[0]->hasDetailsRow());
  // The panel's order stands, whatever the dates.
  EXPECT_EQ(cards[2]->title(), QStringLiteral("late"));
  EXPECT_EQ(cards[0]->body(), nullptr);
  page->toggle(0);
  ASSERT_NE(cards[0]->body(), nullptr);
  EXPECT_TRUE(cards[0]->body()->isVisibleTo(page.get()));
  auto* text = dynamic_cast<PanelRichText*>(
      cards[0]->body()->findChild<QWidget*>(QStringLiteral("noticeBody")));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->toPlainText().contains(QStringLiteral("Body of one")));
  page->toggle(0);
  EXPECT_FALSE(cards[0]->body()->isVisibleTo(page.get()));
}

TEST_F(NoticeCentre, RefreshesAtMostEveryTwoSecondsFromTheLastStart) {
  serve(Json::array({notice(1, "a"), notice(1, "b")}));
  auto page = open();
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }));
  page->toggle(1);
  b.timers->advance(1500);
  page->refreshButton()->click();
  EXPECT_EQ(snacks, std::vector<std::string>{"Do not refresh frequently"});
  EXPECT_FALSE(page->state().refreshing);
  EXPECT_EQ(page->state().expanded.size(), 1u);
  b.timers->advance(1000);
  b.standIn->route(kFetch, Json{{"json", {{"data", Json::array({notice(1, "a"), notice(1, "b")})}}},
                                {"hold", true}});
  page->refreshButton()->click();
  // The list stays while the refresh runs; only the button turns into its busy form.
  EXPECT_TRUE(page->state().refreshing);
  EXPECT_FALSE(page->refreshButton()->isEnabled());
  EXPECT_EQ(page->shownView(), 1);
  b.standIn->release(kFetch);
  ASSERT_TRUE(settled(*page));
  EXPECT_EQ(fetches(), 2u);
  EXPECT_TRUE(page->state().expanded.empty());
  for (NoticeCard* card : page->cards()) EXPECT_FALSE(card->expanded());
  EXPECT_EQ(snacks.size(), 1u);
}

TEST_F(NoticeCentre, APullAtTheListsTopRefreshesUnderTheSameRule) {
  serve(Json::array({notice(1, "a"), notice(1, "b")}));
  auto page = open();
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }));
  auto* scroll = page->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // Below the cards, on the list itself.
  QWidget* list = scroll->widget();
  const QPoint from(list->width() / 2, list->height() - 160);
  dragBy(list, from, {4, 120});
  EXPECT_EQ(snacks, std::vector<std::string>{"Do not refresh frequently"});
  EXPECT_EQ(fetches(), 1u);
  b.timers->advance(2500);
  // Too short, or more across than down: no pull.
  dragBy(list, from, {0, 40});
  dragBy(list, from, {150, 100});
  EXPECT_FALSE(page->state().refreshing);
  dragBy(list, from, {4, 120});
  EXPECT_TRUE(page->state().refreshing);
  ASSERT_TRUE(settled(*page));
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(snacks.size(), 1u);
}

TEST_F(NoticeCentre, FailuresShowTheErrorViewUntilALoadSucceeds) {
  serve(Json::array({notice(1, "a")}));
  auto page = open();
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }));
  struct Case {
    const char* name;
    Json route;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a show of another type", Json{{"json", {{"data", {notice("yes", "x")}}}}},
       "Failed to get notice info, server returned abnormal data"},
      {"HTTP 500", Json{{"status", 500}, {"text", "down"}}, "Failed to get notice info"},
      {"the panel's refusal", Json{{"status", 400}, {"json", {{"message", "not now"}}}}, "not now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.standIn->route(kFetch, c.route);
    b.timers->advance(2500);
    page->refreshButton()->click();
    ASSERT_TRUE(settled(*page));
    EXPECT_EQ(page->shownView(), 3);
    EXPECT_NE(page->errorLabel()->text().toStdString().find(c.text), std::string::npos)
        << page->errorLabel()->text().toStdString();
    EXPECT_EQ(page->errorLabel()->text().indexOf(QStringLiteral("Exception: ")), -1);
    // The notices stay behind the error view for the next success.
    EXPECT_EQ(page->state().notices.size(), 1u);
  }
  serve(Json::array());
  b.timers->advance(2500);
  page->refreshButton()->click();
  ASSERT_TRUE(settled(*page));
  EXPECT_EQ(page->shownView(), 2);
}

TEST_F(NoticeCentre, APictureThatCannotLoadShowsItsBox) {
  serve(Json::array({notice(1, "missing", {{"img_url", b.standIn->origin() + "/missing.png"}}),
                     notice(1, "file", {{"img_url", "file:///etc/hostname"}}),
                     notice(1, "none", {{"img_url", ""}})}));
  auto page = open();
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1; }));
  const auto cards = page->cards();
  ASSERT_EQ(cards.size(), 3u);
  ASSERT_TRUE(waitFor([&] { return cards[0]->picture() == NoticeCard::Picture::failed; }));
  EXPECT_EQ(cards[1]->picture(), NoticeCard::Picture::failed);
  EXPECT_EQ(cards[2]->picture(), NoticeCard::Picture::none);
  page->toggle(0);
  QCoreApplication::processEvents();
  ui::testing::screenshot(*page, "notice_centre");
}

TEST(NoticeRules, PopupNoticesCarryTheProductTag) {
  struct Case {
    Json notice;
    bool popup;
  };
  const std::vector<Case> cases = {
      {{{"show", 1}, {"tags", {"Fenwix"}}}, true},
      {{{"show", true}, {"tags", {"other", "Fenwix"}}}, true},
      {{{"show", true}, {"tags", {"other"}}}, false},
      {{{"show", true}}, false},
      {{{"show", 0}, {"tags", {"Fenwix"}}}, false},
      {{{"show", 2}, {"tags", {"Fenwix"}}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPopupNotice(c.notice), c.popup) << c.notice.dump();
  EXPECT_THROW(isPopupNotice(Json{{"show", "1"}, {"tags", {"Fenwix"}}}), std::exception);
  EXPECT_THROW(isPopupNotice(Json{{"show", 1}, {"tags", "Fenwix"}}), std::exception);
  EXPECT_EQ(noticeContent(Json{{"show", 1}}), "");
  EXPECT_EQ(noticeDate(Json{{"created_at", "2025"}}), std::nullopt);
  // Milliseconds and seconds name the same day.
  EXPECT_EQ(noticeDate(Json{{"created_at", 1'750'000'000}}),
            noticeDate(Json{{"created_at", 1'750'000'000'000}}));
}

}  // namespace
}  // namespace tessik::app::account

namespace tessik::app::account {
namespace {

TEST_F(NoticeCentre, OpensBesideTheContextWithTheRefreshInItsTitleBar) {
  serve(Json::array({notice(1, "a")}));
  QWidget window;
  window.resize(1000, 700);
  auto* context = new QPushButton(QStringLiteral("bar"), &window);
  window.show();
  openNoticeCentre(context, {b.account(), {}});
  NoticeCentrePage* page = nullptr;
  ASSERT_TRUE(waitFor([&] {
    page =
        dynamic_cast<NoticeCentrePage*>(window.findChild<QWidget*>(QStringLiteral("noticeCentre")));
    return page != nullptr;
  }));
  ASSERT_TRUE(waitFor([&] { return page->shownView() == 1 && page->isVisible(); }));
  EXPECT_NE(page->refreshButton()->parentWidget(), page);
  EXPECT_TRUE(page->refreshButton()->isVisible());
}

}  // namespace
}  // namespace tessik::app::account
