#include "account/support/ticket_pages.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include "account/account_testing.h"
#include "controls/adaptive.h"
#include "controls/app_modal.h"
#include "panel/panel_session.h"
#include "ui/screenshot_testing.h"

namespace tessik::app::support {
namespace {

using account::testing::Bench;
using account::testing::waitFor;

Json ticketMap(Int id, Int status, Int reply, std::vector<std::pair<std::string, bool>> msgs = {},
               Int level = 0) {
  Json list = Json::array();
  Int n = 0;
  for (const auto& [text, me] : msgs) {
    list.push_back({{"id", ++n},
                    {"ticket_id", id},
                    {"message", text},
                    {"is_me", me},
                    {"created_at", n == 1 ? 0 : 1'750'000'000}});
  }
  return Json{{"id", id},
              {"subject", "Subject " + std::to_string(id)},
              {"level", level},
              {"status", status},
              {"reply_status", reply},
              {"created_at", 1'750'000'000},
              {"message", list}};
}

Json dataReply(Json data) {
  return Json{{"json", {{"data", std::move(data)}}}};
}

class TicketPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
    s.panel = b.services.get();
    s.timers = b.timers;
    s.activity = std::make_shared<AppActivity>();
    window.resize(900, 640);
    window.show();
  }
  void serveList(Json list) { b.standIn->route("GET /api/v1/user/ticket/fetch", dataReply(list)); }
  void serveDetail(Int id, Json ticket) {
    b.standIn->route("GET /api/v1/user/ticket/fetch?id=" + std::to_string(id), dataReply(ticket));
  }
  std::size_t fetches() { return b.standIn->requests("GET /api/v1/user/ticket/fetch").size(); }
  // The page in its frame with its title-bar actions, as the sheet shows it.
  template <class Page>
  Page* framed(Page* page, const char* title, QList<QWidget*> actions) {
    auto* frame = new controls::SheetFrame(SheetType::page, QString::fromLatin1(title), page,
                                           actions, &window);
    frame->resize(450, 640);
    frame->show();
    return page;
  }
  TicketListPage* openList() {
    auto* page = new TicketListPage(s);
    return framed(page, "My tickets",
                  {page->findChild<QToolButton*>(QStringLiteral("ticketListRefresh"))});
  }
  controls::ModalOverlay* modal() {
    for (auto* o : window.findChildren<controls::ModalOverlay*>())
      if (o->isVisible()) return o;
    return nullptr;
  }
  QPushButton* modalButton(const QString& text) {
    auto* m = modal();
    if (!m) return nullptr;
    for (auto* b : m->findChildren<QPushButton*>())
      if (b->text() == text && b->isVisible()) return b;
    return nullptr;
  }
  std::vector<QString> snacks() { return supportSnackHistory(&window, s); }
  std::string stateText(QWidget* page, const char* name) {
    auto* l = page->findChild<QLabel*>(QString::fromLatin1(name));
    return l ? l->text().toStdString() : "";
  }
  int dots(QWidget* page) {
    int n = 0;
    for (auto* d : page->findChildren<QLabel*>(QStringLiteral("replyWaitingDot")))
      n += !d->property("gone").toBool() && d->parentWidget()->isVisibleTo(page);
    return n;
  }

  Bench b;
  SupportServices s;
  QWidget window;
};

TEST_F(TicketPages, ListMarksRepliesUntilOpenedAndPollsOnlyWhileActive) {
  serveList(Json::array({ticketMap(1, 0, 1, {{"first", true}, {"the answer", false}}, 2),
                         ticketMap(2, 1, 1), ticketMap(3, 0, 0, {}, 3)}));
  auto* page = openList();
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  ASSERT_EQ(page->tickets().size(), 3u);
  EXPECT_EQ(page->replyWaitingIds(), std::set<Int>{1});
  EXPECT_TRUE(b.services->session().badges.ticketReplyFlag.value());
  EXPECT_EQ(b.services->session().openTicketCount, 2);
  QCoreApplication::processEvents();
  ui::testing::screenshot(*page->parentWidget(), "support_ticket_list");
  EXPECT_EQ(page->findChildren<QPushButton*>(QStringLiteral("ticketCloseButton")).size(), 2);
  EXPECT_EQ(page->findChildren<QLabel*>(QStringLiteral("ticketStatusChip")).size(), 1);
  // The answer has been read on the panel: the mark stays until the user opens the ticket.
  serveList(Json::array({ticketMap(1, 0, 0), ticketMap(3, 0, 0)}));
  const std::size_t before = fetches();
  b.advance(15000);
  ASSERT_TRUE(waitFor([&] { return fetches() == before + 1; }));
  ASSERT_TRUE(waitFor([&] { return page->tickets().size() == 2 && !page->polling(); }));
  EXPECT_EQ(page->replyWaitingIds(), std::set<Int>{1});
  EXPECT_FALSE(b.services->session().badges.ticketReplyFlag.value());
  // Inactive: no poll; active again: polls again.
  s.activity->change(Qt::ApplicationInactive);
  EXPECT_FALSE(page->autoRefreshRunning());
  b.advance(31000);
  EXPECT_EQ(fetches(), before + 1);
  s.activity->change(Qt::ApplicationActive);
  b.advance(15000);
  ASSERT_TRUE(waitFor([&] { return fetches() == before + 2; }));
  // Opening the ticket clears its mark.
  serveDetail(1, ticketMap(1, 0, 0, {{"first", true}}));
  page->openTicketDetail(1);
  EXPECT_TRUE(page->replyWaitingIds().empty());
}

TEST_F(TicketPages, ListFailuresCarryTheOperationsPrefix) {
  b.standIn->route("GET /api/v1/user/ticket/fetch",
                   dataReply(Json::array({{{"id", "7"}, {"subject", "x"}}})));
  auto* page = openList();
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  ASSERT_TRUE(page->errorText());
  EXPECT_EQ(*page->errorText(),
            "Failed to get ticket list: [0].id: expected a number, found a text");
  EXPECT_EQ(stateText(page, "ticketListState"), *page->errorText());
  // A failed first load starts no poll.
  EXPECT_FALSE(page->autoRefreshRunning());
  delete page->parentWidget();
  b.services->client().setTokenValue(std::nullopt);
  page = openList();
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  EXPECT_EQ(page->errorText().value_or(""),
            "Failed to get ticket list: Not logged in, unable to get ticket list");
  // No tickets: "No ticket"; the poll runs until the app goes inactive and stays off after.
  b.services->client().setTokenValue("TOKEN");
  serveList(Json::array());
  delete page->parentWidget();
  page = openList();
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  EXPECT_EQ(stateText(page, "ticketListState"), "No ticket");
  EXPECT_TRUE(page->autoRefreshRunning());
  EXPECT_EQ(b.services->session().openTicketCount, 0);
  EXPECT_FALSE(b.services->session().badges.ticketReplyFlag.value());
  s.activity->change(Qt::ApplicationInactive);
  s.activity->change(Qt::ApplicationActive);
  EXPECT_FALSE(page->autoRefreshRunning());
}

TEST_F(TicketPages, CreateValidatesSendsAndKeepsTheTextsOfARefusal) {
  serveList(Json::array());
  b.standIn->route("POST /api/v1/user/ticket/save", dataReply(false));
  auto* page = openList();
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  page->submitNewTicket();
  ASSERT_TRUE(waitFor([&] { return modalButton("Create") != nullptr; }));
  // Empty texts: both messages, no request.
  modalButton("Create")->click();
  QCoreApplication::processEvents();
  QStringList shown;
  for (auto* l : modal()->findChildren<QLabel*>())
    if (l->isVisible()) shown << l->text();
  EXPECT_TRUE(shown.contains("Please input the ticket title")) << shown.join("|").toStdString();
  EXPECT_TRUE(shown.contains("Please input the ticket content"));
  modal()->findChild<QLineEdit*>()->setText("  Can't connect  ");
  modal()->findChild<QComboBox*>()->setCurrentIndex(2);
  modal()->findChild<QPlainTextEdit*>()->setPlainText("Since this morning\n");
  // Shot once the overlay has faded in.
  ASSERT_TRUE(waitFor([&] { return modal()->graphicsEffect() == nullptr; }));
  ui::testing::screenshot(window, "support_ticket_create");
  modalButton("Create")->click();
  ASSERT_TRUE(waitFor([&] { return !page->creating(); }));
  const auto saves = b.standIn->requests("POST /api/v1/user/ticket/save");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]["body"]["subject"], "Can't connect");
  EXPECT_EQ(saves[0]["body"]["level"], "2");
  EXPECT_EQ(saves[0]["body"]["message"], "Since this morning");
  ASSERT_FALSE(snacks().empty());
  EXPECT_EQ(snacks().back().toStdString(), "Failed to create ticket");
  // Within 2 s of the last press: nothing.
  page->submitNewTicket();
  QCoreApplication::processEvents();
  EXPECT_EQ(modal(), nullptr);
  // The next dialog starts with the texts; this time the panel says yes.
  b.advance(2000);
  b.standIn->route("POST /api/v1/user/ticket/save", dataReply(true));
  serveList(Json::array({ticketMap(4, 0, 0)}));
  page->submitNewTicket();
  ASSERT_TRUE(waitFor([&] { return modalButton("Create") != nullptr; }));
  EXPECT_EQ(modal()->findChild<QLineEdit*>()->text(), "Can't connect");
  modalButton("Create")->click();
  ASSERT_TRUE(waitFor([&] { return !page->creating(); }));
  EXPECT_EQ(b.standIn->requests("POST /api/v1/user/ticket/save").size(), 2u);
  EXPECT_EQ(snacks().back().toStdString(), "Ticket created successfully");
  EXPECT_EQ(page->tickets().size(), 1u);
  EXPECT_TRUE(page->draft().subject.isEmpty());
}

TEST_F(TicketPages, CloseFromTheListAsksFirst) {
  serveList(Json::array({ticketMap(5, 0, 1)}));
  b.standIn->route("POST /api/v1/user/ticket/close", dataReply(true));
  auto* page = openList();
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  page->closeTicketFromList(5);
  ASSERT_TRUE(waitFor([&] { return modalButton("Cancel") != nullptr; }));
  modalButton("Cancel")->click();
  ASSERT_TRUE(waitFor([&] { return modalButton("Cancel") == nullptr; }));
  QCoreApplication::processEvents();
  // The request would follow the closing flag: neither came.
  EXPECT_FALSE(page->closing());
  EXPECT_TRUE(b.standIn->requests("POST /api/v1/user/ticket/close").empty());
  b.advance(2000);
  serveList(Json::array({ticketMap(5, 1, 0)}));
  page->closeTicketFromList(5);
  ASSERT_TRUE(waitFor([&] { return modalButton("Confirm") != nullptr; }));
  modalButton("Confirm")->click();
  ASSERT_TRUE(waitFor([&] { return !snacks().empty(); }));
  EXPECT_EQ(snacks().back().toStdString(), "Ticket closed");
  const auto closes = b.standIn->requests("POST /api/v1/user/ticket/close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["body"]["id"], "5");
  EXPECT_TRUE(page->replyWaitingIds().empty());
  EXPECT_EQ(page->tickets().at(0).status, 1);
}

class TicketDetail : public TicketPages {
 protected:
  TicketDetailPage* openDetail(Int id) {
    auto* page = new TicketDetailPage(s, id, SheetType::page);
    return framed(page, "Ticket detail",
                  {page->findChild<QToolButton*>(QStringLiteral("ticketDetailRefresh")),
                   page->findChild<QToolButton*>(QStringLiteral("ticketDetailClose"))});
  }
  std::size_t detailFetches() {
    std::size_t n = 0;
    for (const Json& e : b.standIn->requests("GET /api/v1/user/ticket/fetch"))
      n += e["rawQuery"] == "id=8";
    return n;
  }
};

TEST_F(TicketDetail, PollsEveryEightSecondsUntilTheTicketIsClosed) {
  serveDetail(8, ticketMap(8, 0, 0, {{"first", true}}));
  auto* page = openDetail(8);
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  EXPECT_TRUE(page->replyField()->isVisibleTo(page));
  EXPECT_TRUE(page->autoRefreshRunning());
  // The first message has no time.
  auto times = page->findChildren<QLabel*>(QStringLiteral("ticketMessageTime"));
  ASSERT_EQ(times.size(), 1);
  EXPECT_EQ(times[0]->text().toStdString(), "Unknown time");
  const int scrolled = page->scrollsToBottom();
  // The same messages: no scroll; one more: to the end.
  b.advance(8000);
  ASSERT_TRUE(waitFor([&] { return detailFetches() == 2; }));
  ASSERT_TRUE(waitFor([&] { return !page->polling(); }));
  EXPECT_EQ(page->scrollsToBottom(), scrolled);
  serveDetail(8, ticketMap(8, 0, 0, {{"first", true}, {"an answer", false}}));
  b.advance(8000);
  ASSERT_TRUE(waitFor([&] { return page->scrollsToBottom() == scrolled + 1; }));
  ASSERT_TRUE(waitFor([&] { return !page->polling(); }));
  QCoreApplication::processEvents();
  ui::testing::screenshot(*page->parentWidget(), "support_ticket_detail");
  // Inactive: no polls.
  s.activity->change(Qt::ApplicationInactive);
  b.advance(16000);
  EXPECT_FALSE(page->autoRefreshRunning());
  EXPECT_EQ(detailFetches(), 3u);
  s.activity->change(Qt::ApplicationActive);
  serveDetail(8, ticketMap(8, 1, 0, {{"first", true}}));
  b.advance(8000);
  ASSERT_TRUE(waitFor([&] { return page->ticket() && !page->ticket()->open(); }));
  EXPECT_FALSE(page->autoRefreshRunning());
  EXPECT_FALSE(page->replyField()->isVisibleTo(page));
  ASSERT_TRUE(waitFor([&] { return !page->polling(); }));
  b.advance(16000);
  EXPECT_EQ(b.timers->pending(), 0u);
  EXPECT_EQ(detailFetches(), 4u);
}

TEST_F(TicketDetail, SendTrimsThrottlesAndKeepsARefusedText) {
  serveDetail(8, ticketMap(8, 0, 0));
  b.standIn->route("POST /api/v1/user/ticket/reply", dataReply(false));
  auto* page = openDetail(8);
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  // A send sets the sending flag before its request: neither press below starts one.
  page->replyField()->setText("   ");
  page->sendButton()->click();
  EXPECT_FALSE(page->sending());
  // Within 2 s of that press, even with text: nothing.
  page->replyField()->setText("it's me");
  page->sendButton()->click();
  EXPECT_FALSE(page->sending());
  b.advance(2000);
  page->sendButton()->click();
  ASSERT_TRUE(waitFor([&] { return !snacks().empty() && !page->sending(); }));
  EXPECT_EQ(snacks().back().toStdString(), "Failed to reply");
  EXPECT_EQ(page->replyField()->text(), "it's me");
  const auto replies = b.standIn->requests("POST /api/v1/user/ticket/reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["body"]["message"], "it's me");
  EXPECT_EQ(replies[0]["body"]["id"], "8");
  // A transport failure: the prefixed text behind "Failed to reply:", the text kept.
  b.advance(2000);
  b.standIn->route("POST /api/v1/user/ticket/reply", Json{{"drop", "after"}});
  page->sendButton()->click();
  ASSERT_TRUE(waitFor([&] { return snacks().size() == 2 && !page->sending(); }, 40000));
  EXPECT_TRUE(snacks().back().startsWith("Failed to reply:Failed to reply ticket: "))
      << snacks().back().toStdString();
  EXPECT_EQ(page->replyField()->text(), "it's me");
  // Accepted: the field empties and the conversation reloads.
  b.advance(2000);
  b.standIn->route("POST /api/v1/user/ticket/reply", dataReply(true));
  serveDetail(8, ticketMap(8, 0, 0, {{"it's me", true}}));
  page->sendButton()->click();
  ASSERT_TRUE(waitFor([&] { return page->ticket()->messageCount() == 1 && !page->sending(); }));
  EXPECT_TRUE(page->replyField()->text().isEmpty());
}

TEST_F(TicketDetail, CloseRefusedStaysAcceptedCloses) {
  serveDetail(8, ticketMap(8, 0, 0));
  b.standIn->route("POST /api/v1/user/ticket/close", dataReply(false));
  auto* page = openDetail(8);
  std::optional<bool> closedWith;
  page->onClose = [&](bool r) { closedWith = r; };
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  page->closeTicketFromDetail();
  ASSERT_TRUE(waitFor([&] { return !snacks().empty(); }));
  EXPECT_EQ(snacks().back().toStdString(), "Failed to close ticket");
  EXPECT_FALSE(closedWith);
  EXPECT_TRUE(page->autoRefreshRunning());
  b.advance(2000);
  b.standIn->route("POST /api/v1/user/ticket/close", dataReply(true));
  page->closeTicketFromDetail();
  ASSERT_TRUE(waitFor([&] { return closedWith.has_value(); }));
  EXPECT_TRUE(*closedWith);
  EXPECT_EQ(snacks().back().toStdString(), "Ticket closed");
  EXPECT_FALSE(page->autoRefreshRunning());
}

TEST_F(TicketDetail, RetryAfterAFailedFirstLoad) {
  b.standIn->route("GET /api/v1/user/ticket/fetch?id=8",
                   Json{{"status", 500}, {"json", {{"message", "panel down"}}}});
  auto* page = openDetail(8);
  ASSERT_TRUE(waitFor([&] { return !page->loading(); }));
  EXPECT_EQ(page->errorText().value_or(""), "panel down");
  EXPECT_FALSE(page->autoRefreshRunning());
  serveDetail(8, ticketMap(8, 2, 0));
  auto* retry = page->findChild<QPushButton*>();
  for (auto* button : page->findChildren<QPushButton*>())
    if (button->accessibleName() == "Retry") retry = button;
  retry->click();
  ASSERT_TRUE(waitFor([&] { return page->ticket().has_value(); }));
  // A processed ticket: no reply bar, no close action, no poll.
  EXPECT_FALSE(page->replyField()->isVisibleTo(page));
  EXPECT_FALSE(page->autoRefreshRunning());
}

}  // namespace
}  // namespace tessik::app::support
