#include "account/help_support_card.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include "ui/link_launcher.h"

namespace tessik::app::account {
namespace {

using Row = HelpRow;

RemoteAppConfig configWith(std::function<void(RemoteAppConfig&)> edit) {
  RemoteAppConfig c;
  c.trafficDetails = 1;
  c.onlineTicket = 1;
  edit(c);
  return c;
}

TEST(HelpSupportCard, ShowsTheRowsTheConfigurationAllows) {
  struct Case {
    const char* name;
    std::optional<RemoteAppConfig> config;
    bool mobile;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"no configuration",
       std::nullopt,
       false,
       {Row::orders, Row::trafficDetail, Row::myTickets, Row::inviteManagement,
        Row::knowledgeCenter, Row::changePassword}},
      {"traffic and tickets off, knowledge missing",
       configWith([](RemoteAppConfig& c) { c.trafficDetails = c.onlineTicket = 0; }),
       false,
       {Row::orders, Row::inviteManagement, Row::knowledgeCenter, Row::changePassword}},
      {"links and gift cards",
       configWith([](RemoteAppConfig& c) {
         c.crisp = "x";
         c.hostSource = "https://site.example";
         c.customer = "https://group.example";
         c.exchange = 1;
         c.knowledgeCenter = 0;
       }),
       false,
       {Row::orders, Row::trafficDetail, Row::myTickets, Row::onlineCustomerService,
        Row::officialWebsite, Row::joinGroup, Row::inviteManagement, Row::giftCard,
        Row::changePassword}},
      {"mobile",
       std::nullopt,
       true,
       {Row::orders, Row::trafficDetail, Row::myTickets, Row::inviteManagement,
        Row::knowledgeCenter, Row::changePassword, Row::toolsSettings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helpRowsFor(c.config, c.mobile), c.rows);
  }
}

TEST(HelpSupportCard, BadgesAndTheReplyDot) {
  EXPECT_EQ(badgeText(0), "");
  EXPECT_EQ(badgeText(-1), "");
  EXPECT_EQ(badgeText(std::nullopt), "");
  EXPECT_EQ(badgeText(3), "3");
  EXPECT_EQ(badgeText(120), "99+");
  EXPECT_TRUE(showsReplyDot(true, 0));
  EXPECT_FALSE(showsReplyDot(true, 3));
  EXPECT_FALSE(showsReplyDot(false, 0));
}

TEST(HelpSupportCard, OpensOnlyWebLinksOfTheConfiguration) {
  EXPECT_EQ(configLinkFor(std::nullopt, "website").failure,
            "Cannot get config, please try again later");
  EXPECT_EQ(configLinkFor(RemoteAppConfig{}, "website").failure,
            "Unable to get official website address");
  EXPECT_EQ(configLinkFor(RemoteAppConfig{}, "group").failure, "Unable to get group address");
  EXPECT_EQ(configLinkFor(RemoteAppConfig{}, "other").failure, "Unknown link type");

  std::vector<QUrl> opened;
  ui::LinkLauncher::Replacement recorder([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  std::vector<std::string> snacks;
  std::optional<RemoteAppConfig> config = configWith([](RemoteAppConfig& c) {
    c.hostSource = "https://site.example/";
    c.customer = "file:///etc/passwd";
  });
  HelpSupportCard card({[&] { return config; },
                        [] { return false; },
                        {},
                        {},
                        {},
                        {},
                        {},
                        {},
                        {},
                        [&](const std::string& t) { snacks.push_back(t); },
                        nullptr});
  for (QPushButton* b : card.findChildren<QPushButton*>()) {
    if (b->accessibleName() == "Official website" || b->accessibleName() == "Join group")
      b->click();
  }
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl("https://site.example/"));
  EXPECT_EQ(snacks, std::vector<std::string>{"Unable to open link"});
}

}  // namespace
}  // namespace tessik::app::account
