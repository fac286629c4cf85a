#include "account/gift_card_section.h"

#include <gtest/gtest.h>

#include "account/account_testing.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

class GiftCard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
    section = std::make_unique<GiftCardSection>(GiftCardSection::Options{
        b.services.get(), [this] { return exchange; },
        [this](const QString& t) { snacks.push_back(t.toStdString()); }, [this] { ++redeemed; }});
    section->setExpanded(true);
    section->show();
  }
  void redeem(const char* typed) {
    section->codeField()->setText(QString::fromUtf8(typed));
    auto flow = section->redeemGiftCardFromDialog();
    ASSERT_TRUE(waitFor([&] { return flow.ready(); }));
  }
  Bench b;
  std::unique_ptr<GiftCardSection> section;
  Int exchange = 1;
  std::vector<std::string> snacks;
  int redeemed = 0;
};

TEST_F(GiftCard, BlanksAskForACodeAndSendNothing) {
  redeem("   ");
  ASSERT_EQ(snacks, std::vector<std::string>{"Please input the gift card code"});
  EXPECT_TRUE(b.standIn->requests("POST /api/v1/user/redeemgiftcard").empty());
}

TEST_F(GiftCard, SendsTheTrimmedCodeWhereTheExchangeSays) {
  b.standIn->route("POST /api/v1/user/redeemgiftcard", Json{{"json", {{"data", true}}}});
  b.standIn->route("POST /api/v1/user/gift-card/redeem", Json{{"json", {{"status", "success"}}}});
  redeem(" X ");
  const auto classic = b.standIn->requests("POST /api/v1/user/redeemgiftcard");
  ASSERT_EQ(classic.size(), 1u);
  EXPECT_EQ(classic[0]["body"], (Json{{"giftcard", "X"}}));
  EXPECT_TRUE(section->codeField()->text().isEmpty());
  EXPECT_EQ(redeemed, 1);
  EXPECT_EQ(snacks.back(), "Redeem gift card successfully");
  exchange = 2;
  redeem("CODE-2");
  const auto byCode = b.standIn->requests("POST /api/v1/user/gift-card/redeem");
  ASSERT_EQ(byCode.size(), 1u);
  EXPECT_EQ(byCode[0]["body"], (Json{{"code", "CODE-2"}}));
  EXPECT_EQ(redeemed, 2);
  EXPECT_TRUE(section->redeemButton()->isEnabled());
}

TEST_F(GiftCard, ARefusalKeepsTheCode) {
  b.standIn->route("POST /api/v1/user/redeemgiftcard",
                   Json{{"json", {{"data", false}, {"message", "m"}}}});
  redeem("BAD");
  ASSERT_FALSE(snacks.empty());
  EXPECT_EQ(snacks.back(), "Failed to redeem gift card: m");
  EXPECT_EQ(section->codeField()->text(), QStringLiteral("BAD"));
  EXPECT_EQ(redeemed, 0);
  EXPECT_TRUE(section->redeemButton()->isEnabled());
}

}  // namespace
}  // namespace tessik::app::account
