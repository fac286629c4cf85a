#include "panel/account_badges.h"

#include <gtest/gtest.h>

namespace tessik::app::panel {
namespace {

TEST(AccountBadgesTest, ListenersHearOnlyChangesUntilTheirHandleGoes) {
  AccountBadges badges;
  EXPECT_EQ(badges.pendingOrderCount.value(), -1);
  EXPECT_EQ(badges.openTicketCount.value(), -1);
  EXPECT_FALSE(badges.ticketReplyFlag.value());
  std::vector<Int> heard;
  auto listening = badges.pendingOrderCount.listen([&](const Int& n) { heard.push_back(n); });
  badges.pendingOrderCount.set(2);
  badges.pendingOrderCount.set(2);
  badges.pendingOrderCount.set(0);
  EXPECT_EQ(heard, (std::vector<Int>{2, 0}));
  listening.cancel();
  badges.pendingOrderCount.set(5);
  EXPECT_EQ(heard.size(), 2u);
}

TEST(AccountBadgesTest, UserStatAndReset) {
  AccountBadges badges;
  int told = 0;
  auto a = badges.openTicketCount.listen([&](const Int&) { ++told; });
  badges.publishUserStat({3, 4}, false);
  EXPECT_EQ(badges.pendingOrderCount.value(), 3);
  EXPECT_EQ(badges.openTicketCount.value(), -1);
  badges.publishUserStat({}, true);
  EXPECT_EQ(badges.pendingOrderCount.value(), 3);
  badges.publishUserStat({1, 4}, true);
  EXPECT_EQ(badges.openTicketCount.value(), 4);
  badges.ticketReplyFlag.set(true);
  badges.reset();
  EXPECT_EQ(badges.pendingOrderCount.value(), -1);
  EXPECT_EQ(badges.openTicketCount.value(), -1);
  EXPECT_FALSE(badges.ticketReplyFlag.value());
  EXPECT_EQ(told, 2);
}

TEST(AccountBadgesTest, CountReadsNoneWhileNotCountedAndOutlivesNothing) {
  std::optional<BadgeListening> late;
  {
    AccountBadges badges;
    BadgeCount count(badges.pendingOrderCount);
    EXPECT_FALSE(count);
    EXPECT_EQ(std::optional<Int>(count), std::nullopt);
    count = 0;
    EXPECT_TRUE(count);
    EXPECT_EQ(std::optional<Int>(count), std::optional<Int>(0));
    EXPECT_EQ(badges.pendingOrderCount.value(), 0);
    // A listener that stops another one while they are told: the stopped one hears nothing.
    std::optional<BadgeListening> second;
    int secondHeard = 0;
    auto first = badges.pendingOrderCount.listen([&](const Int&) { second.reset(); });
    second = badges.pendingOrderCount.listen([&](const Int&) { ++secondHeard; });
    count = 7;
    EXPECT_EQ(secondHeard, 0);
    late = badges.pendingOrderCount.listen([](const Int&) {});
  }
  // The handle of a holder that is gone cancels nothing and does not crash.
  late.reset();
}

}  // namespace
}  // namespace tessik::app::panel
