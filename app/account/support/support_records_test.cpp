#include "account/support/support_records.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include "panel/panel_client.h"

namespace tessik::app::support {
namespace {

TEST(SupportRecords, TrafficBytesTable) {
  const std::pair<Int, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1'048'575, "1024.00 KB"},
      {1'048'576, "1.00 MB"},
      {1'073'741'823, "1024.00 MB"},
      {1'073'741'824, "1.00 GB"},
      {1200, "1.17 KB"},
      {5LL << 40, "5120.00 GB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(formatTrafficBytes(bytes).toStdString(), text) << bytes;
  }
}

TEST(SupportRecords, LevelAndStatusTexts) {
  const std::tuple<Int, const char*, const char*> cases[] = {
      {0, "Low", "Pending"},     {1, "Medium", "Closed"},    {2, "High", "Processed"},
      {3, "Unknown", "Unknown"}, {-1, "Unknown", "Unknown"}, {5, "Unknown", "Unknown"},
  };
  for (const auto& [value, level, status] : cases) {
    EXPECT_EQ(ticketLevelText(value).toStdString(), level) << value;
    EXPECT_EQ(ticketStatusText(value).toStdString(), status) << value;
  }
}

TEST(SupportRecords, TicketTimeTakesSecondsAndMilliseconds) {
  const Int seconds = 1'750'000'000;
  const QString expected = QDateTime::fromSecsSinceEpoch(seconds).toString("yyyy-MM-dd HH:mm");
  EXPECT_EQ(formatTicketTime(seconds), expected);
  EXPECT_EQ(formatTicketTime(seconds * 1000), expected);
  EXPECT_EQ(formatTicketTime(0).toStdString(), "Unknown time");
  EXPECT_EQ(formatTicketTime(-5).toStdString(), "Unknown time");
  // The list's header has no text of its own for 0: the epoch in local time.
  EXPECT_EQ(formatPanelDateTime(0), QDateTime::fromSecsSinceEpoch(0).toString("yyyy-MM-dd HH:mm"));
  EXPECT_EQ(formatTrafficDate(seconds * 1000),
            QDateTime::fromSecsSinceEpoch(seconds).toString("yyyy-MM-dd"));
}

TEST(SupportRecords, TicketReaderKeepsAbsentMessagesApartFromEmptyOnes) {
  const Ticket bare = ticketFromJson(Json{{"id", 7}, {"subject", nullptr}});
  EXPECT_EQ(bare.id, 7);
  EXPECT_EQ(bare.subject, "");
  EXPECT_FALSE(bare.messages.has_value());
  const Ticket empty = ticketFromJson(Json{{"id", 7}, {"message", Json::array()}});
  ASSERT_TRUE(empty.messages.has_value());
  EXPECT_TRUE(empty.messages->empty());
  const Ticket full = ticketFromJson(Json::parse(R"({"id": 9.8, "level": 2, "status": 0,
      "reply_status": 1, "created_at": 1750000000, "message": [
      {"id": 1, "ticket_id": 9, "message": "hello", "is_me": true, "created_at": 0}]})"));
  EXPECT_EQ(full.id, 9);
  EXPECT_TRUE(full.replyWaiting());
  ASSERT_EQ(full.messageCount(), 1u);
  EXPECT_TRUE((*full.messages)[0].isMe);
  EXPECT_EQ(ticketFromJson(ticketToJson(full)).messageCount(), 1u);
}

TEST(SupportRecords, AValueOfTheWrongKindFailsTheWholeReply) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"id": "7"}])", "Failed to get ticket list: [0].id: expected a number, found a text"},
      {R"([{"id": 1}, {"is_me": 1, "message": []}])", nullptr},
      {R"([{"message": "x"}])", "Failed to get ticket list: [0].message: expected a list"},
      {R"([{"message": [{"is_me": 1}]}])",
       "Failed to get ticket list: [0].message[0].is_me: expected true or false"},
      {R"([{"subject": 5}])", "Failed to get ticket list: [0].subject: expected a text"},
      {R"([7])", "Failed to get ticket list: [0]: expected a map"},
  };
  for (const auto& [reply, text] : cases) {
    std::vector<Json> maps;
    for (const Json& j : Json::parse(reply)) maps.push_back(j);
    if (!text) {
      EXPECT_NO_THROW(readAll(maps, &ticketFromJson, "getTicketListFailed")) << reply;
      continue;
    }
    try {
      readAll(maps, &ticketFromJson, "getTicketListFailed");
      ADD_FAILURE() << reply;
    } catch (const panel::PanelError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(text).size()), text) << e.what();
    }
  }
}

TEST(SupportRecords, TrafficLogReader) {
  const TrafficLog log = trafficLogFromJson(Json{{"u", 600.9}, {"d", 600}, {"record_at", 1}});
  EXPECT_EQ(log.u, 600);
  EXPECT_EQ(log.serverRate, "1.0");
  EXPECT_EQ(trafficLogFromJson(Json{{"server_rate", "1.5"}}).serverRate, "1.5");
  EXPECT_THROW(trafficLogFromJson(Json{{"server_rate", 1.5}}), ReadError);
  EXPECT_THROW(trafficLogFromJson(Json{{"u", "600"}}), ReadError);
  EXPECT_EQ(trafficLogFromJson(trafficLogToJson(log)).d, 600);
}

TEST(SupportRecords, BadgesCountOpenTicketsAndTheirReplies) {
  struct Case {
    std::vector<std::pair<Int, Int>> statusAndReply;
    bool flag;
    Int open;
  };
  const Case cases[] = {
      {{}, false, 0},
      // A reply on a closed ticket is no reply to wait for.
      {{{0, 0}, {1, 1}}, false, 1},
      {{{0, 1}, {0, 0}, {2, 0}}, true, 2},
      {{{5, 1}}, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<Ticket> tickets;
    for (auto [status, reply] : c.statusAndReply) {
      Ticket t;
      t.status = status;
      t.replyStatus = reply;
      tickets.push_back(t);
    }
    const TicketBadges b = ticketBadgesOf(tickets);
    EXPECT_EQ(b.replyFlag, c.flag);
    EXPECT_EQ(b.openCount, c.open);
  }
}

TEST(SupportRecords, ThrottleRefusesWithinTwoSeconds) {
  FakeTimers timers;
  ActionThrottle throttle;
  EXPECT_TRUE(throttle.pass(timers));
  timers.advance(1999);
  EXPECT_FALSE(throttle.pass(timers));
  timers.advance(1);
  EXPECT_TRUE(throttle.pass(timers));
  EXPECT_FALSE(throttle.pass(timers));
}

}  // namespace
}  // namespace tessik::app::support
