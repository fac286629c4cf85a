// The registration and the password reset against the stand-in panel: the guest rules as the
// form shows them, the invitation link on the clipboard, the code button's 60 seconds on a fake
// clock, registering into home, and the reset's refusal and success.
#include <gtest/gtest.h>

#include "account/account_testing.h"
#include "account/login_page.h"
#include "account/register_page.h"
#include "account/reset_password_page.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

void guestRules(Bench& b, Json data) {
  b.standIn->route("GET /api/v1/guest/comm/config", Json{{"json", {{"data", std::move(data)}}}});
}

RegisterPage* openRegister(Bench& b) {
  b.open("/login");
  b.nav->push("/register");
  auto* page = b.page<RegisterPage>();
  if (page) waitFor([&] { return !page->configLoading(); });
  return page;
}

TEST(RegisterPageRules, TheWhitelistGivesTheDomainPickerAndTheAddress) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  guestRules(b, Json{{"email_whitelist_suffix", Json::array({"a.com", "@b.com", "", nullptr})}});
  auto* page = openRegister(b);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(page->domainPicker()->count(), 2);
  EXPECT_EQ(page->domainPicker()->itemText(0), "@a.com");
  EXPECT_EQ(page->domainPicker()->itemText(1), "@b.com");
  EXPECT_FALSE(page->domainPicker()->isHidden());
  page->emailField()->edit()->setText("me@other.org");
  EXPECT_EQ(page->address(), "me@a.com");
  page->domainPicker()->setCurrentIndex(1);
  emit page->domainPicker()->activated(1);
  EXPECT_EQ(page->address(), "me@b.com");
}

TEST(RegisterPageRules, OnlyANumericOneAsksForTheCode) {
  for (const auto& [value, shown] :
       std::vector<std::pair<Json, bool>>{{Json(1), true}, {Json("1"), false}, {Json(0), false}}) {
    SCOPED_TRACE(value.dump());
    Bench b;
    ASSERT_NE(b.standIn, nullptr);
    guestRules(b, Json{{"is_email_verify", value}});
    auto* page = openRegister(b);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->codeField()->isVisible(), shown);
  }
}

TEST(RegisterPageRules, AnUnreadableConfigurationLeavesTheFreeForm) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.standIn->route("GET /api/v1/guest/comm/config", Json{{"status", 500}, {"text", "x"}});
  auto* page = openRegister(b);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->banner()->text(), "获取配置失败，请稍后重试");
  EXPECT_FALSE(page->codeField()->isVisible());
  EXPECT_TRUE(page->domainPicker()->isHidden());
  EXPECT_TRUE(page->emailField()->isVisible());
}

TEST(RegisterPageFlow, AnInvitationLinkOnTheClipboardFillsTheCodeAfterHalfASecond) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.clipboard = "  https://h/#/register?code=AB%2BC ";
  auto* page = openRegister(b);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->inviteField()->text().isEmpty());
  b.advance(400);
  EXPECT_TRUE(page->inviteField()->text().isEmpty());
  b.advance(100);
  EXPECT_EQ(page->inviteField()->text(), "AB+C");
  EXPECT_EQ(b.nav->snackText(), "Invite code auto-filled: AB+C");
  b.advance(2000);
  EXPECT_TRUE(b.nav->snackText().isEmpty());
}

TEST(RegisterPageFlow, ClosedBeforeTheHalfSecondTheCodeIsNotFilled) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.clipboard = "https://h/#/register?code=LATE";
  openRegister(b);
  b.nav->pop();
  ASSERT_TRUE(waitFor([&] { return b.nav->currentRoute() == "/login"; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  b.advance(1000);
  EXPECT_TRUE(b.nav->snackText().isEmpty());
  EXPECT_EQ(b.timers->pending(), 0u);
}

TEST(RegisterPageFlow, TheCodeButtonCountsSixtySecondsAfterASentCode) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  guestRules(b, Json{{"is_email_verify", 1}});
  b.standIn->route("POST /api/v1/passport/comm/sendEmailVerify", Json{{"json", {{"data", true}}}});
  auto* page = openRegister(b);
  ASSERT_NE(page, nullptr);
  // No address: the banner, no request.
  QTest::mouseClick(page->sendButton(), Qt::LeftButton);
  EXPECT_EQ(page->banner()->text(), "Please input email");
  page->emailField()->edit()->setText("new@example.test");
  QTest::mouseClick(page->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return page->codeCountdown() == 60; }));
  EXPECT_EQ(page->sendButton()->text(), "60Seconds");
  EXPECT_FALSE(page->sendButton()->isEnabled());
  EXPECT_EQ(b.nav->snackText(), "Email code sent successfully, please check your email");
  // The sign-in pages' snacks last 4 seconds (the bench's clock moves in steps of 100 ms).
  b.advance(3900);
  EXPECT_EQ(b.nav->snackText(), "Email code sent successfully, please check your email");
  b.advance(100);
  EXPECT_TRUE(b.nav->snackText().isEmpty());
  b.advance(55000);
  EXPECT_EQ(page->sendButton()->text(), "1Seconds");
  b.advance(1000);
  EXPECT_EQ(page->sendButton()->text(), "Send");
  EXPECT_TRUE(page->sendButton()->isEnabled());
  EXPECT_EQ(b.standIn->requests("POST /api/v1/passport/comm/sendEmailVerify").size(), 1u);
}

TEST(RegisterPageFlow, RegistersRemembersAndSignsInToHome) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.standIn->route("POST /api/v1/passport/auth/register",
                   Json{{"json", {{"data", {{"auth_data", "Bearer REG"}}}}}});
  b.standIn->route("POST /api/v1/passport/auth/login",
                   Json{{"json", {{"data", {{"auth_data", "Bearer NEW"}}}}}});
  auto* page = openRegister(b);
  ASSERT_NE(page, nullptr);
  page->emailField()->edit()->setText("new@example.test");
  page->passwordField()->edit()->setText("seven77");
  QTest::mouseClick(page->registerButton(), Qt::LeftButton);
  EXPECT_EQ(page->passwordField()->message(), "Password must be at least 8 characters");
  page->passwordField()->edit()->setText("eight888");
  QTest::mouseClick(page->registerButton(), Qt::LeftButton);
  ASSERT_TRUE(b.routeIs("/home"));
  EXPECT_EQ(b.nav->routes(), (std::vector<std::string>{"/home"}));
  const auto reg = b.standIn->requests("POST /api/v1/passport/auth/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["body"]["email"], "new@example.test");
  EXPECT_EQ(b.prefs->getBool("autoLogin"), false);
  EXPECT_EQ(b.prefs->getBool("rememberAccount"), true);
  EXPECT_FALSE(b.prefs->getBool("hasLoggedInBefore"));
  EXPECT_EQ(b.secret("password"), "eight888");
}

TEST(ResetPasswordFlow, SendWithoutAnAddressAsksForItAndSendsNothing) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.open("/login");
  b.nav->push("/reset_password");
  auto* page = b.page<ResetPasswordPage>();
  ASSERT_NE(page, nullptr);
  QTest::mouseClick(page->sendButton(), Qt::LeftButton);
  EXPECT_EQ(page->banner()->text(), "Please input email address");
  EXPECT_TRUE(page->emailField()->message().isEmpty());
  EXPECT_TRUE(b.standIn->requests("POST /api/v1/passport/comm/sendEmailVerify").empty());
}

TEST(ResetPasswordFlow, ASuccessClosesThePageWithItsMessageOnTheSignInPage) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.standIn->route("POST /api/v1/passport/auth/forget", Json{{"json", {{"data", true}}}});
  b.open("/login");
  b.nav->push("/reset_password");
  auto* page = b.page<ResetPasswordPage>();
  ASSERT_NE(page, nullptr);
  QTest::mouseClick(page->submitButton(), Qt::LeftButton);
  EXPECT_EQ(page->passwordField()->message(), "New password");
  page->emailField()->edit()->setText("me@example.test");
  page->codeField()->edit()->setText("123456");
  page->passwordField()->edit()->setText("x");
  QTest::mouseClick(page->submitButton(), Qt::LeftButton);
  ASSERT_TRUE(b.routeIs("/login"));
  EXPECT_EQ(b.nav->snackText(), "Password reset successfully, please login again");
  const auto sent = b.standIn->requests("POST /api/v1/passport/auth/forget");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["password"], "x");
  EXPECT_NE(b.page<LoginPage>(), nullptr);
}

}  // namespace
}  // namespace tessik::app::account
