// Every panel operation against the stand-in panel: what the reply gives (a result or the exact
// text), and what went on the wire (method, path, query, content type, body, the session header
// and the user agent).
#include <gtest/gtest.h>

#include "model/credential_store.h"
#include "model/preferences.h"
#include "panel/panel_client.h"
#include "panel/panel_test_support.h"
#include "panel/standin_testing.h"

namespace tessik::app::panel {
namespace {

using testsupport::outcome;

class PanelEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standIn_ = app::testing::StandIn::start().release(); }
  static void TearDownTestSuite() {
    delete standIn_;
    standIn_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(standIn_, nullptr) << "the stand-in panel did not start";
    standIn_->reset();
    prefs_ = std::make_unique<Preferences>(dir_.file("prefs.json"));
    client_ = std::make_unique<PanelApiClient>(
        PanelApiClient::Options{prefs_.get(), &secrets_, nullptr, nullptr, {}, {}});
    client_->setApiBaseUrlValue(standIn_->origin() + "/api/v1");
  }
  void signIn() { client_->setTokenValue("tok-123"); }
  Json only(const std::string& key) {
    const auto all = standIn_->requests(key);
    EXPECT_EQ(all.size(), 1u) << key;
    return all.empty() ? Json::object() : all.front();
  }

  static app::testing::StandIn* standIn_;
  app::testing::TempDir dir_;
  MemoryCredentialStore secrets_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<PanelApiClient> client_;
};
app::testing::StandIn* PanelEndpoints::standIn_ = nullptr;

Json reply(int status, Json body) {
  return Json{{"status", status}, {"json", std::move(body)}};
}
Json envelope(Json message, Json data) {
  return Json{{"message", std::move(message)}, {"data", std::move(data)}};
}
std::string yes(bool b) {
  return b ? "true" : "false";
}

struct Case {
  const char* name;
  bool signedIn;
  const char* key;  // route
  Json route;
  std::function<std::string(PanelApiClient&)> call;
  std::string expected;
};

TEST_F(PanelEndpoints, RepliesGiveTheirResultOrTheirExactText) {
  using C = PanelApiClient;
  auto text = [](const auto& v) { return std::string(v); };
  const std::vector<Case> cases = {
      {"login ok", false, "POST /api/v1/passport/auth/login",
       reply(200, envelope("", Json{{"auth_data", "NEW"}, {"is_admin", 0}})),
       [](C& c) { return outcome(c.login(" a@b.c ", "secret1"), [](const Json& d) { return d.dump(); }); },
       R"({"auth_data":"NEW","is_admin":0})"},
      {"login empty auth_data", false, "POST /api/v1/passport/auth/login",
       reply(200, envelope("", Json{{"auth_data", ""}})),
       [](C& c) { return outcome(c.login("a@b.c", "secret1"), [](const Json& d) { return d.dump(); }); },
       "ERR: Login failed, please retry"},
      {"login 500 with message", false, "POST /api/v1/passport/auth/login",
       reply(500, envelope("  wrong password ", nullptr)),
       [](C& c) { return outcome(c.login("a@b.c", "secret1"), [](const Json& d) { return d.dump(); }); },
       "ERR: wrong password"},
      {"login 502 text", false, "POST /api/v1/passport/auth/login",
       Json{{"status", 502}, {"text", "Bad Gateway"}},
       [](C& c) { return outcome(c.login("a@b.c", "secret1"), [](const Json& d) { return d.dump(); }); },
       "ERR: Login failed, server returned format error（502）"},
      {"login empty body", false, "POST /api/v1/passport/auth/login", Json{{"status", 200}},
       [](C& c) { return outcome(c.login("a@b.c", "secret1"), [](const Json& d) { return d.dump(); }); },
       "ERR: Login failed, server returned empty data"},
      {"register refused", false, "POST /api/v1/passport/auth/register",
       reply(200, envelope("email taken", nullptr)),
       [](C& c) {
         return outcome(c.registerAccount("a@b.c", std::nullopt, "", "pw"),
                        [](const Json& d) { return d.dump(); });
       },
       "ERR: Registration failed: email taken"},
      {"register no message", false, "POST /api/v1/passport/auth/register",
       reply(200, envelope(nullptr, nullptr)),
       [](C& c) {
         return outcome(c.registerAccount("a@b.c", "1234", "INV", "pw"),
                        [](const Json& d) { return d.dump(); });
       },
       "ERR: Registration failed: 注册失败，请稍后重试"},
      {"email code 429", false, "POST /api/v1/passport/comm/sendEmailVerify",
       Json{{"status", 429}},
       [](C& c) { return outcome(c.sendEmailVerify("a@b.c")); },
       "ERR: Failed to send email code: 服务器错误 (429)"},
      {"email code data false", false, "POST /api/v1/passport/comm/sendEmailVerify",
       reply(200, envelope("", false)), [](C& c) { return outcome(c.sendEmailVerify("a@b.c")); },
       "OK"},
      {"forget refused", false, "POST /api/v1/passport/auth/forget",
       reply(200, envelope(nullptr, nullptr)),
       [](C& c) { return outcome(c.forgetPassword("a@b.c", "1", "newpass")); },
       "ERR: Failed to reset password: 重置密码失败，请稍后重试"},
      {"guest config null data", false, "GET /api/v1/guest/comm/config",
       reply(200, envelope("", nullptr)),
       [](C& c) {
         return outcome(c.requestGuestConfig(nullptr), [](const Json& d) { return d.dump(); });
       },
       "ERR: Failed to fetch email whitelist config: response data is empty"},
      {"user info no token", false, "GET /api/v1/user/info", reply(200, envelope("", nullptr)),
       [](C& c) { return outcome(c.getUserInfo(), [](const auto& r) { return r.data.email; }); },
       "ERR: Failed to get user info: Not logged in, unable to get user info"},
      {"user info refused", true, "GET /api/v1/user/info", reply(200, envelope("banned", false)),
       [](C& c) { return outcome(c.getUserInfo(), [](const auto& r) { return r.data.email; }); },
       "ERR: Failed to get user info: banned"},
      {"user info ok", true, "GET /api/v1/user/info",
       reply(200, envelope(nullptr, Json{{"email", "u@x"}, {"balance", 1999.9}})),
       [](C& c) {
         return outcome(c.getUserInfo(), [](const auto& r) { return r.data.toJson().dump(); });
       },
       R"({"email":"u@x","balance":1999,"commission_balance":0})"},
      {"user info 403", true, "GET /api/v1/user/info", reply(403, envelope("token bad", nullptr)),
       [](C& c) { return outcome(c.getUserInfo(), [](const auto& r) { return r.data.email; }); },
       "ERR: Login status has expired, please log in again"},
      {"user stat two", true, "GET /api/v1/user/getStat", reply(200, envelope(nullptr, Json{1, 2})),
       [](C& c) {
         return outcome(c.getUserStat(), [](const auto& v) { return std::string(v ? "some" : "none"); });
       },
       "none"},
      {"user stat three", true, "GET /api/v1/user/getStat",
       reply(200, envelope(nullptr, Json{1, 2, 3})),
       [](C& c) {
         return outcome(c.getUserStat(), [](const auto& v) { return Json(*v).dump(); });
       },
       "[1,2,3]"},
      {"comm config list", true, "GET /api/v1/user/comm/config",
       reply(200, envelope(nullptr, Json::array())),
       [](C& c) { return outcome(c.getCommConfig(), [](const Json& d) { return d.dump(); }); },
       "ERR: Failed to get withdraw config: Failed to get withdraw config, incorrect data format "
       "returned by server"},
      {"knowledge 500", true, "GET /api/v1/user/knowledge/fetch", Json{{"status", 500}},
       [](C& c) {
         return outcome(c.getKnowledgeList("en"), [](const auto& r) { return std::to_string(r.data.size()); });
       },
       "ERR: Failed to get knowledge list: Failed to get knowledge list: HTTP 500"},
      {"knowledge empty list", true, "GET /api/v1/user/knowledge/fetch",
       reply(200, envelope(nullptr, Json::array())),
       [](C& c) {
         return outcome(c.getKnowledgeList("en"), [](const auto& r) { return std::to_string(r.data.size()); });
       },
       "0"},
      {"save ticket 422", true, "POST /api/v1/user/ticket/save", reply(422, envelope("too long", 1)),
       [](C& c) { return outcome(c.saveTicket("s", 1, "m"), yes); },
       "ERR: Failed to create ticket: too long"},
      {"close ticket 422", true, "POST /api/v1/user/ticket/close", reply(422, envelope("too long", 1)),
       [](C& c) { return outcome(c.closeTicket(3), yes); },
       "ERR: Failed to close ticket: Failed to close ticket, server returned abnormal data"},
      {"save ticket ok text", true, "POST /api/v1/user/ticket/save", reply(200, envelope(nullptr, "ok")),
       [](C& c) { return outcome(c.saveTicket("s", 1, "m"), yes); }, "true"},
      {"save ticket zero", true, "POST /api/v1/user/ticket/save", reply(200, envelope(nullptr, 0)),
       [](C& c) { return outcome(c.saveTicket("s", 1, "m"), yes); }, "false"},
      {"traffic log no token", false, "GET /api/v1/user/stat/getTrafficLog", reply(200, envelope(nullptr, Json::array())),
       [](C& c) { return outcome(c.getTrafficLog(), [](const auto& v) { return std::to_string(v.size()); }); },
       "ERR: Not logged in, unable to get traffic log"},
      {"check in message", true, "GET /api/v1/user/checkin", reply(200, envelope("+10MB", false)),
       [text](C& c) { return outcome(c.checkIn(), text); }, "+10MB"},
      {"check in data true", true, "GET /api/v1/user/checkin", reply(200, envelope(nullptr, true)),
       [text](C& c) { return outcome(c.checkIn(), text); }, "签到成功"},
      {"check in empty message", true, "GET /api/v1/user/checkin", reply(200, envelope("", false)),
       [text](C& c) { return outcome(c.checkIn(), text); }, "ERR: 签到失败: "},
      {"gift by code fail", true, "POST /api/v1/user/gift-card/redeem",
       reply(200, Json{{"status", "fail"}}), [](C& c) { return outcome(c.redeemGiftCardByCode("G"), yes); },
       "ERR: Failed to redeem gift card: Failed to redeem gift card"},
      {"plans no token", false, "GET /api/v1/user/plan/fetch", reply(200, envelope(nullptr, Json::array())),
       [](C& c) { return outcome(c.fetchPlans(), [](const auto& r) { return std::to_string(r.data.size()); }); },
       "ERR: Not logged in, unable to get data"},
      {"plan missing", true, "GET /api/v1/user/plan/fetch", reply(200, envelope("订阅计划不存在", nullptr)),
       [](C& c) { return outcome(c.fetchPlanDetail(9), [](const auto& p) { return p.name; }); },
       "ERR: 订阅计划不存在"},
      {"plan detail list", true, "GET /api/v1/user/plan/fetch", reply(200, envelope(nullptr, Json::array())),
       [](C& c) { return outcome(c.fetchPlanDetail(9), [](const auto& p) { return p.name; }); },
       "ERR: Failed to parse plan detail data, please contact customer service"},
      {"plan detail 204", true, "GET /api/v1/user/plan/fetch", Json{{"status", 204}},
       [](C& c) { return outcome(c.fetchPlanDetail(9), [](const auto& p) { return p.name; }); },
       "ERR: Failed to get plan detail: 204"},
      {"check order text", true, "GET /api/v1/user/order/check", reply(200, envelope(nullptr, "3")),
       [](C& c) { return outcome(c.checkOrder("T1"), [](Int v) { return std::to_string(v); }); }, "3"},
      {"check order paid", true, "GET /api/v1/user/order/check", reply(200, envelope(nullptr, "paid")),
       [](C& c) { return outcome(c.checkOrder("T1"), [](Int v) { return std::to_string(v); }); }, "0"},
      {"save order 400", true, "POST /api/v1/user/order/save", reply(400, envelope("sold out", nullptr)),
       [text](C& c) { return outcome(c.saveOrder(3, "month_price", std::nullopt), text); },
       "ERR: Failed to create order: sold out"},
      {"checkout text type", true, "POST /api/v1/user/order/checkout",
       reply(200, Json{{"type", "0"}, {"data", "qr://x"}}),
       [](C& c) {
         return outcome(c.checkoutOrder("T1", 2), [](const CheckoutResult& r) {
           return std::to_string(r.type) + " " + r.data;
         });
       },
       "0 qr://x"},
      {"checkout paid", true, "POST /api/v1/user/order/checkout", reply(200, Json{{"data", true}}),
       [](C& c) {
         return outcome(c.checkoutOrder("T1", 2), [](const CheckoutResult& r) {
           return std::to_string(r.type) + " " + r.data;
         });
       },
       "1 true"},
      {"cancel TRUE", true, "POST /api/v1/user/order/cancel", reply(200, envelope(nullptr, "TRUE")),
       [](C& c) { return outcome(c.cancelOrder("T1"), yes); }, "true"},
      {"cancel yes", true, "POST /api/v1/user/order/cancel", reply(200, envelope(nullptr, "yes")),
       [](C& c) { return outcome(c.cancelOrder("T1"), yes); }, "false"},
      {"cancel refused twice prefix", true, "POST /api/v1/user/order/cancel", reply(200, Json{{"message", nullptr}}),
       [](C& c) { return outcome(c.cancelOrder("T1"), yes); }, "ERR: Failed to cancel order: Failed to cancel order"},
      {"payment methods empty", true, "GET /api/v1/user/order/getPaymentMethod",
       reply(200, envelope(nullptr, Json::array())),
       [](C& c) { return outcome(c.getPaymentMethods(), [](const auto& v) { return std::to_string(v.size()); }); },
       "0"},
      {"new period null", true, "POST /api/v1/user/newPeriod", reply(200, Json{{"data", nullptr}}),
       [](C& c) { return outcome(c.startNewPeriod()); }, "OK"},
      {"new period false", true, "POST /api/v1/user/newPeriod", reply(200, envelope("", false)),
       [](C& c) { return outcome(c.startNewPeriod()); },
       "ERR: Operation failed, please try again later.: Operation failed, please try again later."},
      {"invite codes missing stat", true, "GET /api/v1/user/invite/fetch",
       reply(200, envelope(nullptr, Json{{"codes", Json::array()}})),
       [](C& c) { return outcome(c.getInviteCodes(), [](const auto& r) { return r.toJson().dump(); }); },
       "ERR: Failed to get invite code: Failed to get invite code: missing required data fields"},
      {"invite codes 500", true, "GET /api/v1/user/invite/fetch", Json{{"status", 500}},
       [](C& c) { return outcome(c.getInviteCodes(), [](const auto& r) { return r.toJson().dump(); }); },
       "ERR: Failed to get invite code: Failed to get invite code: HTTP 500"},
      {"create invite no token", false, "GET /api/v1/user/invite/save", reply(200, envelope(nullptr, true)),
       [](C& c) { return outcome(c.createInviteCode()); },
       "ERR: Not logged in, unable to create invite code"},
      {"create invite 429", true, "GET /api/v1/user/invite/save", reply(429, Json::object()),
       [](C& c) { return outcome(c.createInviteCode()); },
       "ERR: Failed to create invite code: 服务器错误 (429)"},
      {"create invite data false", true, "GET /api/v1/user/invite/save", reply(200, envelope("limit", false)),
       [](C& c) { return outcome(c.createInviteCode()); },
       "ERR: Failed to create invite code: limit"},
      {"withdraw refused", true, "POST /api/v1/user/ticket/withdraw", reply(200, envelope("too small", nullptr)),
       [](C& c) { return outcome(c.withdrawCommission("acct", "alipay"), yes); },
       "ERR: Failed to submit withdraw application: too small"},
      {"transfer True", true, "POST /api/v1/user/transfer", reply(200, envelope(nullptr, "True")),
       [](C& c) { return outcome(c.transferCommission(1234), yes); }, "true"},
      {"hostile: list for map", true, "GET /api/v1/user/info", reply(200, Json::array({1, 2})),
       [](C& c) { return outcome(c.getUserInfo(), [](const auto& r) { return r.data.email; }); },
       "ERR: Failed to get user info: the reply is a list, not a map (reading \"message\")"},
      {"hostile: truncated", true, "GET /api/v1/user/notice/fetch",
       Json{{"status", 200}, {"text", R"({"data": [{"title")"}, {"headers", {{"content-type", "application/json"}}}},
       [](C& c) { return outcome(c.getNotices(), [](const auto& v) { return std::to_string(v.size()); }); },
       "ERR: Failed to get notice info: the reply is a text, not a map (reading \"message\")"},
      {"hostile: not JSON", true, "GET /api/v1/user/order/fetch",
       Json{{"status", 200}, {"text", "<html>busy</html>"}},
       [](C& c) { return outcome(c.getOrders(), [](const auto& r) { return std::to_string(r.data.size()); }); },
       "ERR: Failed to get order data: the reply is a text, not a map (reading \"message\")"},
      {"hostile: notices not maps", true, "GET /api/v1/user/notice/fetch",
       reply(200, envelope(nullptr, Json::array({1}))),
       [](C& c) { return outcome(c.getNotices(), [](const auto& v) { return std::to_string(v.size()); }); },
       "ERR: Failed to get notice info: data: expected a map, found a number"},
      {"hostile: wrong types", true, "GET /api/v1/user/info",
       reply(200, envelope(nullptr, Json{{"email", 5}})),
       [](C& c) { return outcome(c.getUserInfo(), [](const auto& r) { return r.data.email; }); },
       "ERR: Failed to get user info: email: expected a text, found a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn_->reset();
    client_->setTokenValue(c.signedIn ? std::optional<std::string>("tok-123") : std::nullopt);
    standIn_->route(c.key, c.route);
    EXPECT_EQ(c.call(*client_), c.expected);
  }
}

TEST_F(PanelEndpoints, RequestsGoOutInTheirExactForm) {
  struct Wire {
    const char* name;
    std::function<void(PanelApiClient&)> call;
    const char* key;
    Json query;  // null: none expected
    const char* contentType;
    Json body;  // decoded by the stand-in; null: none
  };
  auto run = [](auto f) {
    app::testing::waitFor([&] { return f.ready(); });
    f.ignoreFailure();
  };
  const std::vector<Wire> wires = {
      {"login", [&](PanelApiClient& c) { run(c.login(" a@b.c ", " secret1 ")); },
       "POST /api/v1/passport/auth/login", nullptr, "application/x-www-form-urlencoded",
       Json{{"email", "a@b.c"}, {"password", "secret1"}}},
      {"email code", [&](PanelApiClient& c) { run(c.sendEmailVerify("a@b.c")); },
       "POST /api/v1/passport/comm/sendEmailVerify", nullptr, "application/x-www-form-urlencoded",
       Json{{"email", "a@b.c"}, {"recaptcha_data", ""}}},
      {"comm config", [&](PanelApiClient& c) { run(c.getCommConfig()); },
       "GET /api/v1/user/comm/config", nullptr, "application/x-www-form-urlencoded", nullptr},
      {"payment methods", [&](PanelApiClient& c) { run(c.getPaymentMethods()); },
       "GET /api/v1/user/order/getPaymentMethod", nullptr, "application/x-www-form-urlencoded",
       nullptr},
      {"save order", [&](PanelApiClient& c) { run(c.saveOrder(7, "month_price", std::nullopt)); },
       "POST /api/v1/user/order/save", nullptr, "application/x-www-form-urlencoded",
       Json{{"period", "month_price"}, {"plan_id", "7"}, {"coupon_code", ""}}},
      {"transfer", [&](PanelApiClient& c) { run(c.transferCommission(1234)); },
       "POST /api/v1/user/transfer", nullptr, "application/x-www-form-urlencoded",
       Json{{"transfer_amount", "1234"}}},
      {"change password", [&](PanelApiClient& c) { run(c.changePassword("old", "new")); },
       "POST /api/v1/user/changePassword", nullptr, "application/json",
       Json{{"old_password", "old"}, {"new_password", "new"}}},
      {"knowledge detail", [&](PanelApiClient& c) { run(c.getKnowledgeDetail(4, "zh-CN")); },
       "GET /api/v1/user/knowledge/fetch", Json{{"id", "4"}, {"language", "zh-CN"}},
       "application/json", nullptr},
      {"order detail, trade number encoded",
       [&](PanelApiClient& c) { run(c.getOrderDetail("T1&x=2#f")); },
       "GET /api/v1/user/order/detail", Json{{"trade_no", "T1&x=2#f"}}, "application/json",
       nullptr},
      {"invite save is a GET", [&](PanelApiClient& c) { run(c.createInviteCode()); },
       "GET /api/v1/user/invite/save", nullptr, "application/json", nullptr},
      {"withdraw", [&](PanelApiClient& c) { run(c.withdrawCommission("me@pay", "alipay")); },
       "POST /api/v1/user/ticket/withdraw", nullptr, "application/x-www-form-urlencoded",
       Json{{"withdraw_account", "me@pay"}, {"withdraw_method", "alipay"}}},
  };
  for (const Wire& w : wires) {
    SCOPED_TRACE(w.name);
    standIn_->reset();
    client_->setTokenValue("tok-123");
    w.call(*client_);
    const Json e = only(w.key);
    if (!w.query.is_null()) {
      EXPECT_EQ(e["query"], w.query);
    }
    EXPECT_EQ(e["headers"].value("content-type", ""), w.contentType);
    EXPECT_EQ(e["body"], w.body);
    EXPECT_EQ(e["headers"].value("authorization", ""), "tok-123");
    EXPECT_EQ(e["headers"].value("user-agent", ""), "Mozilla/5.0 (dart:io) Nuvarin");
  }
  // Checkout names the session header itself: still exactly one goes out.
  standIn_->reset();
  auto f = client_->checkoutOrder("T9", 3);
  app::testing::waitFor([&] { return f.ready(); });
  f.ignoreFailure();
  const Json e = only("POST /api/v1/user/order/checkout");
  int authorizations = 0;
  for (const Json& h : e["headerList"]) authorizations += h[0] == "authorization";
  EXPECT_EQ(authorizations, 1);
  EXPECT_EQ(e["body"], (Json{{"trade_no", "T9"}, {"method", "3"}}));
  // Without a token: no session header at all, and the passport requests still go out.
  standIn_->reset();
  client_->setTokenValue(std::nullopt);
  auto g = client_->sendEmailVerify("x@y.z");
  app::testing::waitFor([&] { return g.ready(); });
  g.ignoreFailure();
  EXPECT_FALSE(
      only("POST /api/v1/passport/comm/sendEmailVerify")["headers"].contains("authorization"));
}

TEST_F(PanelEndpoints, ALoginStoresItsTokenInTheCredentialStoreOnly) {
  standIn_->route("POST /api/v1/passport/auth/login",
                  reply(200, envelope("", Json{{"auth_data", "SECRET-TOKEN"}})));
  EXPECT_NE(
      outcome(client_->login("a@b.c", "secret1"), [](const Json&) { return std::string("ok"); }),
      "PENDING");
  EXPECT_EQ(client_->getToken(), "SECRET-TOKEN");
  EXPECT_EQ(secrets_.entries().at("auth_token"), "SECRET-TOKEN");
  ASSERT_TRUE(prefs_->flush());
  EXPECT_EQ(app::testing::readFileText(prefs_->path()).find("SECRET-TOKEN"), std::string::npos);
  // A refused login keeps the token held before.
  standIn_->route("POST /api/v1/passport/auth/login", reply(200, envelope("no", nullptr)));
  EXPECT_EQ(
      outcome(client_->login("a@b.c", "secret1"), [](const Json&) { return std::string("ok"); }),
      "ERR: no");
  EXPECT_EQ(client_->getToken(), "SECRET-TOKEN");
  // A short password never reaches the wire.
  standIn_->reset();
  EXPECT_EQ(
      outcome(client_->login("a@b.c", "12345"), [](const Json&) { return std::string("ok"); }),
      "ERR: Password length cannot be less than 6 characters");
  EXPECT_TRUE(standIn_->requests("POST /api/v1/passport/auth/login").empty());
}

}  // namespace
}  // namespace tessik::app::panel
