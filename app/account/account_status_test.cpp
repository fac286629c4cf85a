#include "account/account_status.h"

#include <gtest/gtest.h>

#include "panel/http_client.h"

namespace tessik::app::account {
namespace {

constexpr Int kNow = 1'750'000'000'000;
constexpr Int kHour = 3600LL * 1000;
constexpr Int kDay = 24 * kHour;
constexpr Int kGb = 1073741824;

SubscribeInfo subscription(Int planId, std::optional<Int> expiresMs, Int used, Int total) {
  SubscribeInfo s;
  s.plan.id = planId;
  s.plan.name = "Basic";
  s.expiredAt = expiresMs;
  s.u = used / 2;
  s.d = used - used / 2;
  s.transferEnable = total;
  return s;
}

struct StatusCase {
  const char* name;
  std::optional<SubscribeInfo> info;
  bool store;
  bool renewShown;
  const char* label;
  bool nearlyUsedUp;
  Int daysLeft;
};

TEST(AccountStatus, AppliesTheSubscriptionRules) {
  const StatusCase cases[] = {
      {"23 h ahead", subscription(1, kNow + 23 * kHour, 0, 100 * kGb), true, true,
       "Today expired, renew now", false, 0},
      {"23 h past", subscription(1, kNow - 23 * kHour, 0, 100 * kGb), true, true,
       "Today expired, renew now", false, 0},
      {"3 days", subscription(1, kNow + 3 * kDay + kHour, 0, 100 * kGb), true, true,
       "Remaining 3 days,renew now", false, 3},
      {"expired", subscription(1, kNow - 2 * kDay, 0, 100 * kGb), true, true,
       "Already expired, renew now", false, -2},
      {"no expiry, full", subscription(1, std::nullopt, 100 * kGb, 100 * kGb), true, false,
       "Renew Plan", false, 0},
      {"total 0", subscription(1, kNow + 30 * kDay, 5 * kGb, 0), true, true, "Renew Plan", false,
       30},
      {"85 %", subscription(1, kNow + 30 * kDay, 85 * kGb, 100 * kGb), true, true,
       "Buy Reset Package", true, 30},
      {"100 % with next period", subscription(1, kNow + 30 * kDay, 100 * kGb, 100 * kGb), true,
       true, "Buy Reset Package", true, 30},
      {"store off", subscription(1, kNow + 3 * kDay, 0, 100 * kGb), false, false,
       "Remaining 3 days,renew now", false, 3},
      {"no plan", subscription(0, kNow + 30 * kDay, 0, 100 * kGb), true, true, "Buy a plan", false,
       30},
      {"nothing", std::nullopt, true, true, "Buy a plan", false, 0},
      {"seconds expiry", subscription(1, (kNow + 10 * kDay) / 1000, 0, kGb), true, true,
       "Renew Plan", false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SubscriptionStatus s = subscriptionStatusOf(c.info, kNow, c.store);
    EXPECT_EQ(s.renewShown, c.renewShown);
    EXPECT_EQ(s.renewLabel, c.label);
    EXPECT_EQ(s.nearlyUsedUp, c.nearlyUsedUp);
    EXPECT_EQ(s.daysLeft, c.daysLeft);
  }
  const auto full =
      subscriptionStatusOf(subscription(1, std::nullopt, 100 * kGb, 100 * kGb), kNow, true);
  EXPECT_EQ(full.usage, UsageLevel::critical);
  EXPECT_EQ(usagePercentText(full.ratio), "100%");
  const auto empty = subscriptionStatusOf(subscription(1, kNow + kDay * 9, 5, 0), kNow, true);
  EXPECT_EQ(usagePercentText(empty.ratio), "0%");
  EXPECT_EQ(
      subscriptionStatusOf(subscription(1, kNow + 9 * kDay, 75 * kGb, 100 * kGb), kNow, true).usage,
      UsageLevel::high);
}

TEST(AccountStatus, FormatsTrafficDatesAndBalances) {
  EXPECT_EQ(formatTrafficGb(0), "0.00 GB");
  EXPECT_EQ(formatTrafficGb(kGb + kGb / 2), "1.50 GB");
  EXPECT_EQ(formatExpiryDate(std::nullopt, kNow), "Infinite");
  EXPECT_EQ(formatExpiryDate(kNow - 23 * kHour, kNow), "Expired");
  EXPECT_EQ(formatExpiryDate(kNow + kDay, kNow).size(), 10u);
  EXPECT_EQ(formatCommissionBalance("¥", 12345), "¥:123.45");
  EXPECT_EQ(trafficResetText(7), "Traffic will reset in 7 days");
}

TEST(AccountStatus, MasksEmails) {
  const std::pair<const char*, const char*> cases[] = {
      {"a@b", "a****"},
      {"ab@c.d.e", "a****c.d.e"},
      {"john@example.com", "j****e.com"},
      {"x@y@z", "x@y@z"},
      {"", ""},
      {"@host.org", "****t.org"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(maskEmail(in), out) << in;
  EXPECT_EQ(avatarLetter(""), "?");
  EXPECT_EQ(avatarLetter("bob@x.y"), "B");
}

TEST(AccountStatus, NamesNetworkFailuresAndMissingPlans) {
  EXPECT_EQ(friendlyNetworkError("Exception: Failed to get user info: HTTP 500"),
            "Failed to get user info: HTTP 500");
  EXPECT_EQ(friendlyNetworkError("TimeoutException after 0:00:30"),
            "Network connection timeout, please check your network and try again");
  EXPECT_EQ(friendlyNetworkError("SocketException (refused)"),
            "Network connection failed, please check your network settings");
  EXPECT_TRUE(
      isPlanNotExistError(std::make_exception_ptr(std::runtime_error("x: 订阅计划不存在"))));
  EXPECT_FALSE(isPlanNotExistError(std::make_exception_ptr(std::runtime_error("other"))));
  EXPECT_FALSE(isPlanNotExistError(nullptr));
  panel::HttpResponse reply;
  reply.status = 400;
  reply.body = Json{{"message", "订阅计划不存在"}};
  EXPECT_TRUE(isPlanNotExistError(std::make_exception_ptr(
      panel::TransportFailure(panel::FailureKind{}, panel::HttpRequest{}, reply, "HTTP 400"))));
}

}  // namespace
}  // namespace tessik::app::account
