// The sign-in page against the stand-in panel: the first start, the sign-in and what it keeps,
// the next start, the automatic sign-in, the banner's retries on a fake clock and the texts
// of refused sign-ins.
#include "account/login_page.h"

#include <gtest/gtest.h>

#include "account/account_page_openers.h"
#include "account/account_testing.h"
#include "testing/test_util.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

void loginAnswers(Bench& b, Json route) {
  b.standIn->route("POST /api/v1/passport/auth/login", route);
}
Json tokenReply() {
  return Json{{"json", {{"data", {{"auth_data", "Bearer NEW"}, {"token", "t"}}}}}};
}

void typeAndLogin(LoginPage* page, const QString& email, const QString& password) {
  page->emailField()->edit()->setText(email);
  page->passwordField()->edit()->setText(password);
  QTest::mouseClick(page->loginButton(), Qt::LeftButton);
}

TEST(LoginPageFlow, FirstStartSignsInKeepsTheChoiceAndOpensHome) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  loginAnswers(b, tokenReply());
  Navigator& nav = b.open("/");
  ASSERT_TRUE(b.routeIs("/login"));
  auto* page = b.page<LoginPage>();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(waitFor([&] { return page->autoLoginSettled() && page->configReady(); }));
  EXPECT_FALSE(page->rememberBox()->isChecked());
  EXPECT_FALSE(page->autoLoginBox()->isChecked());
  EXPECT_TRUE(page->emailField()->text().isEmpty());
  typeAndLogin(page, "me@example.test", "secret12");
  ASSERT_TRUE(b.routeIs("/home"));
  EXPECT_EQ(nav.routes(), (std::vector<std::string>{"/home"}));
  const auto logins = b.standIn->requests("POST /api/v1/passport/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["body"]["email"], "me@example.test");
  EXPECT_EQ(b.standIn->requests("GET /api/v1/user/comm/config").size(), 1u);
  // Both boxes off: remembered, no automatic sign-in next time; the secrets stay out of the file.
  EXPECT_EQ(b.prefs->getBool("hasLoggedInBefore"), true);
  EXPECT_EQ(b.prefs->getBool("autoLogin"), false);
  EXPECT_EQ(b.prefs->getBool("rememberAccount"), true);
  EXPECT_EQ(b.prefs->getString("email"), "me@example.test");
  EXPECT_EQ(b.secret("password"), "secret12");
  EXPECT_EQ(b.secret("auth_token"), "Bearer NEW");
  ASSERT_TRUE(b.prefs->flush());
  const std::string file = app::testing::readFileText(b.dir.file("prefs.json"));
  EXPECT_EQ(file.find("secret12"), std::string::npos);
  EXPECT_EQ(file.find("NEW"), std::string::npos);
  EXPECT_GE(b.trayUpdates, 1);
}

TEST(LoginPageFlow, TheNextStartFillsTheFormWithRememberTicked) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.storeSignIn(false, false);
  b.open("/");
  ASSERT_TRUE(b.routeIs("/login"));
  auto* page = b.page<LoginPage>();
  ASSERT_TRUE(waitFor([&] { return page->autoLoginSettled(); }));
  EXPECT_EQ(page->emailField()->text(), "me@example.test");
  EXPECT_EQ(page->passwordField()->text(), "secret12");
  EXPECT_TRUE(page->rememberBox()->isChecked());
  EXPECT_FALSE(page->autoLoginBox()->isChecked());
  // The two boxes exclude each other; both may be off.
  page->autoLoginBox()->setChecked(true);
  EXPECT_FALSE(page->rememberBox()->isChecked());
  page->autoLoginBox()->setChecked(false);
  EXPECT_FALSE(page->rememberBox()->isChecked());
}

TEST(LoginPageFlow, AStoredTokenGoesHomeFromTheStartPage) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.storeSignIn(false, true);
  b.open("/");
  ASSERT_TRUE(b.routeIs("/home"));
  EXPECT_TRUE(b.standIn->requests("POST /api/v1/passport/auth/login").empty());
}

struct AutoLoginCase {
  const char* name;
  Json userInfo;  // the reply of "/user/info"; null: the panel is down
  bool home;
  bool kept;
};

class AutoLogin : public ::testing::TestWithParam<AutoLoginCase> {};

TEST_P(AutoLogin, ChecksTheTokenAndForgetsOnlyARefusedLogin) {
  const AutoLoginCase& c = GetParam();
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.storeSignIn(true, true);
  b.standIn->route("GET /api/v1/user/info", c.userInfo);
  // The page opened with a token held (as the start page leaves it) and "autoLogin" stored.
  b.services->client().setTokenValue("TOKEN");
  b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
  if (c.userInfo.is_null()) b.standIn->stop();
  b.open("/login");
  auto* page = b.page<LoginPage>();
  ASSERT_NE(page, nullptr);
  if (c.home) {
    ASSERT_TRUE(b.routeIs("/home"));
  } else {
    ASSERT_TRUE(waitFor([&] { return page->autoLoginSettled(); }, 20000));
    EXPECT_EQ(b.nav->currentRoute(), "/login");
    EXPECT_EQ(page->emailField()->text(), "me@example.test");
    EXPECT_EQ(page->passwordField()->text(), "secret12");
    EXPECT_TRUE(page->banner()->text().isEmpty());
  }
  if (!c.userInfo.is_null()) {
    EXPECT_TRUE(b.standIn->requests("POST /api/v1/passport/auth/login").empty());
  }
  EXPECT_EQ(b.prefs->getString("email").value_or(""), c.kept ? "me@example.test" : "");
  EXPECT_EQ(b.prefs->getBool("autoLogin").value_or(false), c.kept);
  EXPECT_EQ(b.secret("password"), c.kept ? "secret12" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoLogin,
    ::testing::Values(
        AutoLoginCase{"accepted", Json{{"json", {{"data", {{"email", "me@example.test"}}}}}}, true,
                      true},
        AutoLoginCase{"expired",
                      Json{{"status", 401}, {"json", {{"message", "未登录或登陆已过期"}}}}, false,
                      false},
        AutoLoginCase{"panelDown", nullptr, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginPageBanner, RetriesTwoToThirtyTwoSecondsThenWaitsForTheUser) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.standIn->route("GET /cfg", Json{{"status", 500}, {"text", "down"}});
  b.open("/login");
  auto* page = b.page<LoginPage>();
  // The quiet first load fails without a countdown.
  ASSERT_TRUE(waitFor([&] { return page->configLoadsEnded() == 1; }));
  EXPECT_FALSE(page->configRetryCountdown());
  EXPECT_TRUE(page->retryChip()->isHidden());
  QTest::mouseClick(page->reloadButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return page->configRetryCountdown().has_value(); }));
  EXPECT_EQ(page->retryChip()->text(), "2秒后重试 (1/5)");
  EXPECT_EQ(page->banner()->text(), "Cannot get config, please check your network");
  for (int wait : {2, 4, 8, 16, 32}) {
    SCOPED_TRACE(wait);
    ASSERT_EQ(page->configRetryCountdown(), wait);
    const auto asked = b.standIn->requests("GET /cfg").size();
    b.advance((wait - 1) * 1000);
    EXPECT_EQ(b.standIn->requests("GET /cfg").size(), asked);
    b.advance(1000);
    // The retry ran and failed: the next countdown, or the end.
    ASSERT_TRUE(waitFor([&] {
      return b.standIn->requests("GET /cfg").size() > asked && page->reloadButton()->isEnabled() &&
             (page->configRetryCountdown() || wait == 32);
    }));
  }
  EXPECT_FALSE(page->configRetryCountdown());
  EXPECT_EQ(page->banner()->text(),
            "Cannot get config, please check your network\n"
            "Maximum retries reached, please retry manually");
  EXPECT_EQ(b.timers->pending(), 0u);
  // A reload mid-countdown starts the count again; a success clears banner and controls.
  QTest::mouseClick(page->reloadButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return page->configRetryCountdown() == 2; }));
  b.advance(1000);
  b.serveConfig();
  QTest::mouseClick(page->reloadButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return page->configReady(); }));
  EXPECT_EQ(page->configRetryCount(), 0);
  EXPECT_TRUE(page->banner()->text().isEmpty());
  EXPECT_FALSE(page->reloadButton()->isVisible());
}

TEST(LoginPageBanner, AnUnreachableApiHostHasTheInfoButton) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  Json config = testing::remoteConfigFor("http://127.0.0.1:9");
  b.standIn->route("GET /cfg", Json{{"text", config.dump()}});
  b.open("/login");
  auto* page = b.page<LoginPage>();
  ASSERT_TRUE(waitFor([&] { return page->configLoadsEnded() == 1; }, 20000));
  QTest::mouseClick(page->reloadButton(), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return page->configRetryCountdown().has_value(); }, 20000));
  EXPECT_EQ(page->banner()->text(), "Cannot connect to API, all hosts are unavailable");
  EXPECT_FALSE(page->banner()->infoButton()->isHidden());
  EXPECT_TRUE(b.services->config().lastProbeError.has_value());
}

struct RefusalCase {
  const char* name;
  QString password;
  Json reply;  // null: no request expected
  std::string banner;
};

class LoginRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LoginRefusal, ShowsTheReasonAndKeepsNothing) {
  const RefusalCase& c = GetParam();
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  if (!c.reply.is_null()) loginAnswers(b, c.reply);
  b.open("/login");
  auto* page = b.page<LoginPage>();
  ASSERT_TRUE(waitFor([&] { return page->configReady(); }));
  typeAndLogin(page, "me@example.test", c.password);
  ASSERT_TRUE(waitFor([&] { return !page->banner()->text().isEmpty(); }, 20000));
  EXPECT_EQ(page->banner()->text().toStdString(), c.banner);
  EXPECT_EQ(b.standIn->requests("POST /api/v1/passport/auth/login").size(),
            c.reply.is_null() ? 0u : 1u);
  EXPECT_EQ(b.nav->currentRoute(), "/login");
  EXPECT_FALSE(b.prefs->getBool("hasLoggedInBefore"));
  EXPECT_EQ(page->passwordField()->text(), c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRefusal,
    ::testing::Values(RefusalCase{"tooShort", "  12345  ", nullptr,
                                  "Password length cannot be less than 6 characters"},
                      RefusalCase{"plainText502", "secret12",
                                  Json{{"status", 502}, {"text", "Bad gateway"}},
                                  "Login failed, server returned format error（502）"},
                      RefusalCase{"panelMessage", "secret12",
                                  Json{{"status", 400}, {"json", {{"message", "邮箱或密码错误"}}}},
                                  "邮箱或密码错误"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoginPageService, TheCustomerServiceLinkSaysWhyNoChatOpens) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  b.standIn->route("GET /cfg", Json{{"status", 500}, {"text", "down"}});
  b.open("/login");
  auto* page = b.page<LoginPage>();
  ASSERT_TRUE(waitFor([&] { return page->configLoadsEnded() == 1; }));
  page->openLoginCustomerService();
  EXPECT_EQ(b.nav->snackText(), "Configuration is loading, please try again later");
  for (const auto& [value, snack] : std::vector<std::pair<std::string, QString>>{
           {"", "No found subscription"},
           {"salesmartly://", "Salesmartly configuration format error"},
           {"chatwoot://host.only", "Chatwoot configuration format error"}}) {
    SCOPED_TRACE(value);
    b.serveConfig(value);
    QTest::mouseClick(page->reloadButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return page->configReady(); }));
    page->openLoginCustomerService();
    EXPECT_EQ(b.nav->snackText(), snack);
    // Shown with a ready configuration that names a chat, even one written wrongly.
    EXPECT_EQ(page->customerServiceButton()->isVisibleTo(page), !value.empty());
    b.standIn->route("GET /cfg", Json{{"status", 500}, {"text", "down"}});
    const int ended = page->configLoadsEnded();
    QTest::mouseClick(page->reloadButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return page->configLoadsEnded() > ended && !page->configReady(); }));
    page->cancelConfigRetry();
  }
}

TEST(LoginPageService, AChatLinkOpensTheChatWithoutTheUser) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  std::vector<std::string> opened;
  setAccountPageOpener("loginCustomerService", [&](const AccountPageContext& c) {
    opened.push_back(c.link);
    return true;
  });
  b.serveConfig("Chatwoot://chat.example.test/tok");
  b.open("/login");
  auto* page = b.page<LoginPage>();
  ASSERT_TRUE(waitFor([&] { return page->configReady(); }));
  EXPECT_TRUE(page->customerServiceButton()->isVisibleTo(page));
  const QString before = b.nav->snackText();
  QTest::mouseClick(page->customerServiceButton(), Qt::LeftButton);
  setAccountPageOpener("loginCustomerService", nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{"Chatwoot://chat.example.test/tok"});
  EXPECT_EQ(b.nav->snackText(), before);
}

TEST(LoginPageFlow, TheDoneKeyDuringASignInSendsNoSecondLogin) {
  Bench b;
  ASSERT_NE(b.standIn, nullptr);
  Json held = tokenReply();
  held["hold"] = true;
  loginAnswers(b, held);
  b.open("/login");
  auto* page = b.page<LoginPage>();
  ASSERT_TRUE(waitFor([&] { return page->configReady(); }));
  typeAndLogin(page, "me@example.test", "secret12");
  ASSERT_TRUE(waitFor([&] { return page->isSigningIn(); }));
  EXPECT_EQ(page->loginButton()->look(), LoginButton::Look::busy);
  QTest::keyClick(page->passwordField()->edit(), Qt::Key_Return);
  b.standIn->release();
  ASSERT_TRUE(b.routeIs("/home"));
  EXPECT_EQ(b.standIn->requests("POST /api/v1/passport/auth/login").size(), 1u);
}

}  // namespace
}  // namespace tessik::app::account
