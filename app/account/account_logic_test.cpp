// The sign-in pages' rules without widgets: the retry schedule and its texts, the
// customer-service link, the invitation code of a link, the registration rules and the e-mail
// check, and the plan check.
#include "account/account_logic.h"

#include <gtest/gtest.h>

namespace tessik::app::account {
namespace {

TEST(ConfigRetry, WaitsTwoToThirtyTwoSecondsAndSaysSo) {
  std::vector<int> delays;
  for (int n = 0; n < 5; ++n) delays.push_back(configRetryDelaySeconds(n));
  EXPECT_EQ(delays, (std::vector<int>{2, 4, 8, 16, 32}));
  EXPECT_EQ(configRetryDelaySeconds(9), 32);
  EXPECT_EQ(configRetryChipText(2, 1), "2秒后重试 (1/5)");
  EXPECT_EQ(maxRetriesBannerText(std::string("Cannot get config, please check your network")),
            "Cannot get config, please check your network\n"
            "Maximum retries reached, please retry manually");
  EXPECT_EQ(maxRetriesBannerText(std::nullopt),
            "Loading failed\nMaximum retries reached, please retry manually");
  EXPECT_EQ(configErrorText(std::string("API_HOST_ERROR")),
            "Cannot connect to API, all hosts are unavailable");
  EXPECT_EQ(configErrorText(std::nullopt), "Cannot get config, please try again later");
  EXPECT_EQ(withoutExceptionWord("Exception: a Exception: b"), "a b");
}

TEST(CustomerServiceLinkRule, ChoosesTheChatByItsPrefix) {
  using Kind = CustomerServiceLink::Kind;
  struct Case {
    std::string value;
    Kind kind;
    std::string base, token, errorKey;
  };
  const std::vector<Case> cases = {
      {"", Kind::none, "", "", ""},
      {"CHATWOOT://chat.example/ab/cd", Kind::chatwoot, "https://chat.example", "ab/cd", ""},
      {"chatwoot://https:", Kind::formatError, "", "", "chatwootConfigFormatError"},
      {"chatwoot://host.only", Kind::formatError, "", "", "chatwootConfigFormatError"},
      {"salesmartly://", Kind::formatError, "", "", "salesmartlyConfigFormatError"},
      // The address is what follows the 14 characters of the scheme, as written.
      {"Salesmartly://https://s.example/chat?id=1", Kind::salesmartly, "",
       "https://s.example/chat?id=1", ""},
      {"site-id-123", Kind::crisp, "", "site-id-123", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto link = parseCustomerServiceLink(c.value);
    EXPECT_EQ(link.kind, c.kind);
    if (c.kind == Kind::chatwoot) {
      EXPECT_EQ(link.base, c.base);
      EXPECT_EQ(link.token, c.token);
    }
    if (c.kind == Kind::salesmartly || c.kind == Kind::crisp) {
      EXPECT_EQ(link.token, c.token);
    }
    EXPECT_EQ(link.errorKey, c.errorKey);
  }
}

TEST(InviteCode, FromTheFragmentQueryOrTheLinkQuery) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://h/#/register?code=AB%2BC", "AB+C"},
      {"https://h/#/register?code=a+b&x=1", "a b"},
      {"https://h/register?code=Q1", "Q1"},
      {"https://h/#/register", std::nullopt},
      {"https://h/#/register?code=", std::nullopt},
      {"ABCDEF", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(extractInviteCode(text), code);
  }
}

TEST(RegisterRulesOfGuestConfig, FlagsAreNumericOnesAndTheWhitelistIsCleaned) {
  const Json config = normaliseGuestConfig(
      Json{{"is_email_verify", 1},
           {"is_invite_force", 1.0},
           {"email_whitelist_suffix", Json::array({"a.com", "@b.com", "", nullptr})}});
  const RegisterRules rules = registerRulesOf(config);
  EXPECT_TRUE(rules.emailVerify);
  EXPECT_TRUE(rules.inviteForced);
  EXPECT_EQ(rules.whitelist, (std::vector<std::string>{"@a.com", "@b.com"}));
  for (const Json& notOne : {Json("1"), Json(true), Json(2), Json(nullptr)}) {
    SCOPED_TRACE(notOne.dump());
    EXPECT_FALSE(registerRulesOf(Json{{"is_email_verify", notOne}}).emailVerify);
  }
  // A single text is no restriction.
  EXPECT_TRUE(registerRulesOf(normaliseGuestConfig(Json{{"email_whitelist_suffix", "a.com"}}))
                  .whitelist.empty());
}

TEST(RegisterEmailRule, ComposesWithTheChosenDomainAndChecksTheText) {
  const std::vector<std::string> domains{"@a.com", "@b.com"};
  EXPECT_EQ(composeRegisterEmail(" me@other.org", domains, "@b.com").address, "me@b.com");
  EXPECT_EQ(composeRegisterEmail(" me@other.org ", {}, std::nullopt).address, "me@other.org");
  EXPECT_EQ(registerEmailProblem("", {}), "emailInput");
  EXPECT_EQ(registerEmailProblem("me@host", {}), "pleaseInputEmail");
  EXPECT_EQ(registerEmailProblem("me@host.io", {}), "");
  EXPECT_EQ(registerEmailProblem("a@b@c", domains), "emailInputError");
  EXPECT_EQ(registerEmailProblem("@a.com", domains), "emailInput");
  EXPECT_EQ(registerEmailProblem("me", domains), "");
}

TEST(PlanCheck, APlanIdAndNoExpiryInThePastIsValid) {
  const Int now = 1'750'000'000'000;
  SubscribeInfo info;
  info.plan.id = 3;
  EXPECT_TRUE(planStatusOf(info, now).valid);
  info.expiredAt = now / 1000 - 10;  // seconds
  EXPECT_EQ(planStatusOf(info, now).warning,
            "Your subscription package has expired, please renew after use");
  info.expiredAt = now + 60'000;  // milliseconds
  EXPECT_TRUE(planStatusOf(info, now).valid);
  info.plan.id = 0;
  const auto none = planStatusOf(info, now);
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.warning,
            "You currently do not have a valid subscription package, please purchase after use");
}

}  // namespace
}  // namespace tessik::app::account
