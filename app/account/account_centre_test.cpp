#include "account/account_centre.h"

#include <gtest/gtest.h>

#include "account/account_logic.h"
#include "account/account_testing.h"
#include "home/home_logic.h"
#include "model/providers.h"
#include "panel/panel_session.h"

namespace tessik::app::account {
namespace {

using testing::Bench;
using testing::waitFor;

constexpr Int kCentreNow = 1'750'000'000'000;

class Centre : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(b.standIn, nullptr);
    b.services->client().setTokenValue("TOKEN");
    b.services->client().setApiBaseUrlValue(b.standIn->origin() + "/api/v1");
    user(Json{{"email", "me@example.test"}, {"balance", 100}, {"commission_balance", 250}});
    subscription(Json{{"plan", {{"id", 1}, {"name", "Basic"}}},
                      {"expired_at", kCentreNow / 1000 + 86400 * 30}});
    b.standIn->route("GET /api/v1/user/getStat", Json{{"json", {{"data", {3, 2, 5}}}}});
  }
  void user(Json data) {
    b.standIn->route("GET /api/v1/user/info", Json{{"json", {{"data", std::move(data)}}}});
  }
  void subscription(Json data) {
    b.standIn->route("GET /api/v1/user/getSubscribe", Json{{"json", {{"data", std::move(data)}}}});
  }
  std::unique_ptr<AccountCentre> make() {
    AccountCentre::Options o;
    o.services = b.account();
    o.changed = [this] { ++redraws; };
    o.removeProfile = [this](Int id) {
      removed.push_back(id);
      async::Promise<void> done;
      if (failRemoval) {
        done.fail(std::make_exception_ptr(std::runtime_error("busy")));
      } else {
        done.set();
      }
      return done.future();
    };
    o.resetHomeFlags = [this] { ++flagResets; };
    o.goToLogin = [this] { ++logins; };
    return std::make_unique<AccountCentre>(std::move(o));
  }
  bool settle(AccountCentre& centre, async::Future<void> flow) {
    return waitFor([&] { return flow.ready(); }) && (QCoreApplication::processEvents(), true) &&
           !centre.state().loading;
  }
  size_t count(const char* key) { return b.standIn->requests(key).size(); }

  Bench b;
  int redraws = 0, flagResets = 0, logins = 0;
  bool failRemoval = false;
  std::vector<Int> removed;
};

TEST_F(Centre, ACachedAccountShowsAtOnceAndRefreshesQuietly) {
  panel::UserInfo cachedUser{"old@example.test", 0, 0};
  SubscribeInfo cachedSub;
  cachedSub.plan.id = 1;
  b.services->session().setUserInfo(cachedUser);
  b.services->session().setSubscribeInfo(cachedSub);
  // The refresh fails: what is shown stays, with no error.
  b.standIn->route("GET /api/v1/user/info", Json{{"status", 500}, {"json", {{"message", "down"}}}});
  auto centre = make();
  auto started = centre->initAccountCentre();
  EXPECT_FALSE(centre->state().loading);
  ASSERT_TRUE(centre->state().user);
  EXPECT_EQ(centre->state().user->email, "old@example.test");
  ASSERT_TRUE(waitFor([&] { return count("GET /api/v1/user/info") == 1; }));
  // The stand-in records a request before the app has read its answer: wait for the count the
  // answer carries, not for the request.
  ASSERT_TRUE(waitFor([&] { return b.services->session().pendingOrderCount == 3; }));
  EXPECT_EQ(count("GET /api/v1/user/getStat"), 1u);
  EXPECT_EQ(centre->state().user->email, "old@example.test");
  EXPECT_FALSE(centre->state().errorText);
  EXPECT_FALSE(centre->state().loading);

  // A working refresh then replaces it; the trigger reloads with the loading view.
  user(Json{{"email", "new@example.test"}, {"balance", 0}, {"commission_balance", 0}});
  b.c.update<bool>(providers::accountRefreshProvider, [](const bool& v) { return !v; });
  ASSERT_TRUE(waitFor([&] { return count("GET /api/v1/user/info") == 2; }));
  ASSERT_TRUE(waitFor(
      [&] { return centre->state().user && centre->state().user->email == "new@example.test"; }));
  EXPECT_TRUE(count("GET /api/v1/user/getSubscribe") >= 1);
  // Published app-wide and cached for the next start.
  EXPECT_EQ(b.services->session().userInfo()->email, "new@example.test");
  EXPECT_NE(b.prefs->getString("cached_user_info").value_or("").find("new@example.test"),
            std::string::npos);
}

TEST_F(Centre, WithoutCacheAFailureShowsTheMappedError) {
  b.standIn->route("GET /api/v1/user/info", Json{{"status", 500}, {"text", "oops"}});
  auto centre = make();
  ASSERT_TRUE(settle(*centre, centre->initAccountCentre()));
  ASSERT_TRUE(centre->state().errorText);
  EXPECT_EQ(centre->state().errorText->rfind("Failed to get user info", 0), 0u)
      << *centre->state().errorText;
  EXPECT_EQ(centre->state().errorText->find("Exception: "), std::string::npos);
  EXPECT_FALSE(centre->state().user);
  EXPECT_EQ(logins, 0);
}

TEST_F(Centre, AnExpiredLoginSignsOut) {
  b.standIn->route("GET /api/v1/user/info", Json{{"status", 401}, {"json", {{"message", "x"}}}});
  auto centre = make();
  auto flow = centre->initAccountCentre();
  ASSERT_TRUE(waitFor([&] { return flow.ready(); }));
  EXPECT_FALSE(b.services->client().getToken());
  EXPECT_FALSE(centre->state().errorText);
}

TEST_F(Centre, PublishesThePlanStatusStartObeys) {
  struct PlanCase {
    Json data;
    bool valid;
    const char* warning;
  };
  const PlanCase cases[] = {
      {Json{{"plan", {{"id", 0}}}, {"expired_at", kCentreNow / 1000 + 3600}}, false,
       "You currently do not have a valid subscription package, please purchase after use"},
      {Json{{"plan", {{"id", 2}}}, {"expired_at", kCentreNow / 1000 - 3600}}, false,
       "Your subscription package has expired, please renew after use"},
      {Json{{"plan", {{"id", 2}}}, {"expired_at", nullptr}}, true, ""},
      {Json{{"plan", {{"id", 2}}}, {"expired_at", kCentreNow + 3600'000}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    subscription(c.data);
    auto centre = make();
    ASSERT_TRUE(settle(*centre, centre->loadAccountData(false, true)));
    const auto plan = b.c.read(home::planStatusProvider);
    EXPECT_EQ(plan.valid, c.valid);
    EXPECT_EQ(plan.warning, c.warning);
  }
}

TEST_F(Centre, LogoutClearsEveryTraceAndGoesOnAfterAFailedStep) {
  for (bool withProfile : {true, false}) {
    SCOPED_TRACE(withProfile);
    b.storeSignIn(true, true);
    b.services->client().setTokenValue("TOKEN");
    b.services->session().setUserInfo(panel::UserInfo{"me@example.test", 0, 0});
    b.services->session().setSubscribeInfo(SubscribeInfo{});
    Profile service;
    service.id = kServiceProfileId;
    b.c.set(providers::profilesProvider,
            withProfile ? std::vector<Profile>{service} : std::vector<Profile>{});
    failRemoval = withProfile;
    removed.clear();
    const int loginsBefore = logins;
    auto centre = make();
    auto flow = centre->performAccountLogout();
    ASSERT_TRUE(waitFor([&] { return flow.ready(); }));
    EXPECT_EQ(removed, withProfile ? std::vector<Int>{kServiceProfileId} : std::vector<Int>{});
    EXPECT_FALSE(b.services->client().getToken());
    EXPECT_EQ(b.secret("auth_token"), "");
    EXPECT_EQ(b.secret("password"), "");
    EXPECT_FALSE(b.prefs->getString("cached_user_info"));
    EXPECT_FALSE(b.prefs->getString("cached_subscribe_info"));
    EXPECT_EQ(b.prefs->getBool("hasLoggedInBefore"), std::optional<bool>(false));
    EXPECT_EQ(b.prefs->getBool("autoLogin"), std::optional<bool>(false));
    EXPECT_EQ(b.services->session().pendingOrderCount, -1);
    EXPECT_EQ(b.services->session().openTicketCount, -1);
    EXPECT_FALSE(b.services->session().userInfo());
    EXPECT_EQ(logins, loginsBefore + 1);
    EXPECT_GE(flagResets, 1);
  }
  EXPECT_EQ(b.trayUpdates, 2);
}

TEST(AccountCentreBadges, CountTicketsOnlyWithTicketsOn) {
  Bench b(false);
  applyUserStat(*b.services, {3, 2, 5});
  EXPECT_EQ(b.services->session().pendingOrderCount, 3);
  EXPECT_FALSE(b.services->session().openTicketCount);
  applyUserStat(*b.services, {});
  EXPECT_EQ(b.services->session().pendingOrderCount, 3);
  EXPECT_TRUE(isStoreEnabled(*b.services));
}

}  // namespace
}  // namespace tessik::app::account
