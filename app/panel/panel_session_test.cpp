// The panel session: the start from the stored token, the shared silent re-login and
// subscription request, and the end of an expired session.
#include "panel/panel_session.h"

#include <gtest/gtest.h>

#include "panel/panel_test_support.h"
#include "panel/standin_testing.h"

namespace tessik::app::panel {
namespace {

using testsupport::outcome;

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = app::testing::StandIn::start();
    ASSERT_NE(standIn_, nullptr);
    prefs_ = std::make_unique<Preferences>(dir_.file("prefs.json"));
    panel_ = std::make_unique<PanelApiClient>(
        PanelApiClient::Options{prefs_.get(), &secrets_, nullptr, nullptr, {}, {}});
    session_ = std::make_unique<PanelSession>(PanelSession::Options{
        panel_.get(), nullptr, [this] { return now_; }, [this] { ++navigations_; }, {}, {}});
  }
  void storeSignIn(const std::string& base) {
    prefs_->setString("api_base_url", base);
    prefs_->setString("email", "me@example.test");
    secrets_.write("auth_token", "OLD", [](auto) {});
    secrets_.write("password", "secret1", [](auto) {});
  }
  std::string yes(async::Future<bool> f) {
    return outcome(std::move(f), [](bool b) { return b ? "true" : "false"; });
  }

  std::unique_ptr<app::testing::StandIn> standIn_;
  app::testing::TempDir dir_;
  MemoryCredentialStore secrets_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<PanelApiClient> panel_;
  std::unique_ptr<PanelSession> session_;
  std::int64_t now_ = 1'700'000'000'000;
  int navigations_ = 0;
};

TEST_F(Session, AStoredTokenSignsInEvenWithThePanelDown) {
  standIn_->stop();
  storeSignIn(standIn_->origin() + "/api/v1");
  EXPECT_EQ(yes(session_->startPanelSession()), "true");
  EXPECT_EQ(panel_->getToken(), "OLD");
  EXPECT_EQ(panel_->apiBaseUrl(), standIn_->origin() + "/api/v1");
}

TEST_F(Session, WithoutATokenOrWithoutASecretServiceTheStartIsSignedOut) {
  EXPECT_EQ(yes(session_->startPanelSession()), "false");
  storeSignIn(standIn_->origin() + "/api/v1");
  secrets_.setAvailable(false);
  EXPECT_EQ(yes(session_->startPanelSession()), "false");
}

TEST_F(Session, ConcurrentReLoginsShareOneLoginAndRecentOnesNone) {
  storeSignIn(standIn_->origin() + "/api/v1");
  panel_->setApiBaseUrlValue(standIn_->origin() + "/api/v1");
  panel_->setTokenValue("OLD");
  standIn_->route("POST /api/v1/passport/auth/login",
                  Json{{"json", {{"data", {{"auth_data", "NEW"}}}}}, {"delayMs", 100}});
  auto a = session_->refreshTokenIfNeeded();
  auto b = session_->refreshTokenIfNeeded();
  EXPECT_EQ(yes(a), "true");
  EXPECT_EQ(yes(b), "true");
  EXPECT_EQ(standIn_->requests("POST /api/v1/passport/auth/login").size(), 1u);
  EXPECT_EQ(panel_->getToken(), "NEW");
  EXPECT_EQ(secrets_.entries().at("auth_token"), "NEW");
  // Ten minutes later: recent, no login. Forced: one more.
  now_ += 10 * 60 * 1000;
  EXPECT_EQ(yes(session_->refreshTokenIfNeeded()), "true");
  EXPECT_EQ(standIn_->requests("POST /api/v1/passport/auth/login").size(), 1u);
  EXPECT_EQ(yes(session_->refreshTokenIfNeeded(true)), "true");
  EXPECT_EQ(standIn_->requests("POST /api/v1/passport/auth/login").size(), 2u);
  // A refresh time in the future counts as recent.
  session_->setLastTokenRefreshAt(now_ + 60 * 60 * 1000);
  now_ += 40 * 60 * 1000;
  EXPECT_EQ(yes(session_->refreshTokenIfNeeded()), "true");
  EXPECT_EQ(standIn_->requests("POST /api/v1/passport/auth/login").size(), 2u);
}

TEST_F(Session, TwoSubscriptionRequestsAtOnceAskThePanelOnce) {
  panel_->setApiBaseUrlValue(standIn_->origin() + "/api/v1");
  panel_->setTokenValue("T");
  standIn_->route(
      "GET /api/v1/user/getSubscribe",
      Json{{"json", {{"data", {{"u", 5}, {"d", 7}, {"transfer_enable", 100}}}}}, {"delayMs", 100}});
  auto a = session_->getSubscribeShared();
  auto b = session_->getSubscribeShared();
  auto show = [](const SubscribeResponse& r) { return std::to_string(r.data.u + r.data.d); };
  EXPECT_EQ(outcome(a, show), "12");
  EXPECT_EQ(outcome(b, show), "12");
  EXPECT_EQ(standIn_->requests("GET /api/v1/user/getSubscribe").size(), 1u);
  // Empty message and null data: the empty subscription, not an error.
  standIn_->route("GET /api/v1/user/getSubscribe",
                  Json{{"json", {{"message", ""}, {"data", nullptr}}}});
  EXPECT_EQ(outcome(session_->getSubscribeShared(), show), "0");
  panel_->setTokenValue(std::nullopt);
  EXPECT_EQ(outcome(session_->getSubscribeShared(), show),
            "ERR: Failed to get subscription info: Not logged in, unable to get subscription info");
}

TEST_F(Session, AnExpiredLoginClearsEverythingEvenWithoutTheCredentialStore) {
  for (bool storeAvailable : {true, false}) {
    SCOPED_TRACE(storeAvailable);
    storeSignIn(standIn_->origin() + "/api/v1");
    prefs_->setBool("autoLogin", true);
    prefs_->setBool("rememberAccount", true);
    prefs_->setString("cached_user_info", "{}");
    prefs_->setString("cached_subscribe_info", "{}");
    prefs_->setString("cached_currency_symbol", "$");
    panel_->setTokenValue("OLD");
    secrets_.setAvailable(storeAvailable);
    navigations_ = 0;
    EXPECT_EQ(outcome(session_->handleSessionError(std::make_exception_ptr(
                  PanelError("Login status has expired, please log in again")))),
              "OK");
    EXPECT_FALSE(panel_->getToken());
    EXPECT_EQ(prefs_->getString("email"), "");
    EXPECT_EQ(prefs_->getBool("autoLogin"), false);
    EXPECT_EQ(prefs_->getBool("rememberAccount"), false);
    EXPECT_FALSE(prefs_->getString("cached_user_info"));
    EXPECT_FALSE(prefs_->getString("cached_subscribe_info"));
    EXPECT_FALSE(prefs_->getString("cached_currency_symbol"));
    EXPECT_EQ(session_->currencySymbol(), "¥");
    EXPECT_EQ(navigations_, 1);
    secrets_.setAvailable(true);
    if (storeAvailable) {
      EXPECT_TRUE(secrets_.entries().empty());
    }
  }
  // Any other failure leaves the session alone.
  panel_->setTokenValue("KEEP");
  EXPECT_EQ(outcome(session_->handleSessionError(
                std::make_exception_ptr(PanelError("Network request failed")))),
            "OK");
  EXPECT_EQ(panel_->getToken(), "KEEP");
}

}  // namespace
}  // namespace tessik::app::panel
