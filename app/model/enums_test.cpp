#include "model/enums.h"

#include <gtest/gtest.h>

#include "model/panel_records.h"

namespace tessik::app {
namespace {

TEST(AppEnums, OrderAndTextForms) {
  const struct {
    std::string text;
    std::size_t index;
    const char* expected;
  } cases[] = {
      {enumText(DnsProvider::aliDns), static_cast<std::size_t>(DnsProvider::aliDns),
       "DnsProvider.aliDns"},
      {enumText(DnsProvider::cloudflare), static_cast<std::size_t>(DnsProvider::cloudflare),
       "DnsProvider.cloudflare"},
      {enumText(PlanFilter::all), static_cast<std::size_t>(PlanFilter::all), "PlanFilter.all"},
      {enumText(PlanFilter::periodic), static_cast<std::size_t>(PlanFilter::periodic),
       "PlanFilter.periodic"},
      {enumText(PlanFilter::onetime), static_cast<std::size_t>(PlanFilter::onetime),
       "PlanFilter.onetime"},
      {enumText(LeaveAction::cancel), static_cast<std::size_t>(LeaveAction::cancel),
       "LeaveAction.cancel"},
      {enumText(LeaveAction::leave), static_cast<std::size_t>(LeaveAction::leave),
       "LeaveAction.leave"},
      {enumText(LeaveAction::paid), static_cast<std::size_t>(LeaveAction::paid),
       "LeaveAction.paid"},
  };
  // Listed in index order: the resolvers are asked, and the segments offered, in this order.
  std::size_t expectedIndex[] = {0, 1, 0, 1, 2, 0, 1, 2};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].text, cases[i].expected);
    EXPECT_EQ(cases[i].index, expectedIndex[i]) << cases[i].expected;
  }
  EXPECT_EQ(enumCount<DnsProvider>(), 2u);
  EXPECT_EQ(enumCount<PlanFilter>(), 3u);
  EXPECT_EQ(enumCount<LeaveAction>(), 3u);
  EXPECT_GE(enumCount<CrossSlideState>(), 1u);
  EXPECT_EQ(enumFromName<PlanFilter>("onetime"), PlanFilter::onetime);
  EXPECT_EQ(enumFromName<PlanFilter>("oneTime"), std::nullopt);
}

TEST(AppEnums, ResolverPathsAndMessageKeys) {
  EXPECT_EQ(dnsProviderPath(DnsProvider::aliDns), "/resolve");
  EXPECT_EQ(dnsProviderPath(DnsProvider::cloudflare), "/dns-query");

  // The one-time segment is labelled by the price's key, not by the value's name.
  const std::pair<PlanFilter, std::string_view> filters[] = {
      {PlanFilter::all, "all"},
      {PlanFilter::periodic, "periodic"},
      {PlanFilter::onetime, "oneTimePrice"},
  };
  for (const auto& [filter, key] : filters) EXPECT_EQ(planFilterTextKey(filter), key);

  const std::pair<LeaveAction, std::string_view> answers[] = {
      {LeaveAction::cancel, "continuePayment"},
      {LeaveAction::leave, "cancelPayment"},
      {LeaveAction::paid, "paymentCompleted"},
  };
  for (const auto& [answer, key] : answers) EXPECT_EQ(leaveActionTextKey(answer), key);

  // A tap outside the question answers nothing: the user stays on the payment page.
  EXPECT_EQ(leaveActionOrCancel(std::nullopt), LeaveAction::cancel);
  EXPECT_EQ(leaveActionOrCancel(LeaveAction::paid), LeaveAction::paid);
  EXPECT_EQ(leaveActionOrCancel(LeaveAction::leave), LeaveAction::leave);
}

TEST(AppEnums, PlanCategories) {
  const auto plan = [](auto set) {
    Plan p;
    set(p);
    return p;
  };
  const struct {
    const char* what;
    Plan plan;
    bool periodic, onetime;
  } cases[] = {
      {"no price at all", Plan{}, false, false},
      {"a monthly price", plan([](Plan& p) { p.monthPrice = 1000; }), true, false},
      {"only the three-year price", plan([](Plan& p) { p.threeYearPrice = 9000; }), true, false},
      // A price of 0 is still a price the panel offers.
      {"a free quarter", plan([](Plan& p) { p.quarterPrice = 0; }), true, false},
      {"a one-time price", plan([](Plan& p) { p.onetimePrice = 500; }), false, true},
      {"only a reset price", plan([](Plan& p) { p.resetPrice = 300; }), false, true},
      {"periodic and one-time prices", plan([](Plan& p) {
         p.yearPrice = 10000;
         p.onetimePrice = 500;
       }),
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(planInFilter(c.plan, PlanFilter::all));
    EXPECT_EQ(planInFilter(c.plan, PlanFilter::periodic), c.periodic);
    EXPECT_EQ(planInFilter(c.plan, PlanFilter::onetime), c.onetime);
  }
}

}  // namespace
}  // namespace tessik::app
