// The panel client's own rules: the limiter, the reply-size ceiling, the failure texts and the
// expired-login test.
#include "panel/panel_client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "model/credential_store.h"
#include "panel/panel_test_support.h"
#include "panel/standin_testing.h"

namespace tessik::app::panel {
namespace {

using testsupport::outcome;

class PanelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = app::testing::StandIn::start();
    ASSERT_NE(standIn_, nullptr);
    client_ = std::make_unique<PanelApiClient>(
        PanelApiClient::Options{nullptr, &secrets_, nullptr, nullptr, {}, {}});
    client_->setApiBaseUrlValue(standIn_->origin());
  }
  std::unique_ptr<app::testing::StandIn> standIn_;
  MemoryCredentialStore secrets_;
  std::unique_ptr<PanelApiClient> client_;
};

std::int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

TEST_F(PanelClient, TheEleventhLimitedCallWaitsForAFreeSlotFirstComeFirstServed) {
  for (int i = 0; i < 12; ++i)
    standIn_->route("GET /held/" + std::to_string(i), Json{{"status", 200}, {"hold", true}});
  std::vector<async::Future<int>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(
        client_->limitedCall<int>([this, i](SharedCancelToken cancel) -> async::Future<int> {
          HttpRequest r;
          r.path = "/held/" + std::to_string(i);
          r.cancel = std::move(cancel);
          co_await client_->send(std::move(r));
          co_return i;
        }));
  }
  ASSERT_TRUE(app::testing::waitFor([&] { return standIn_->log().size() == 10; }));
  EXPECT_EQ(client_->activeLimitedCalls(), 10);
  EXPECT_EQ(client_->waitingLimitedCalls(), 2u);
  // One ends: the first waiter (call 10) starts, not call 11.
  standIn_->release("GET /held/3");
  ASSERT_TRUE(app::testing::waitFor([&] { return standIn_->log().size() == 11; }));
  EXPECT_EQ(standIn_->log()[10]["path"], "/held/10");
  EXPECT_EQ(outcome(calls[3], [](int v) { return std::to_string(v); }), "3");
  EXPECT_EQ(client_->waitingLimitedCalls(), 1u);
  standIn_->release();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(outcome(calls[i], [](int v) { return std::to_string(v); }), std::to_string(i));
  EXPECT_EQ(client_->activeLimitedCalls(), 0);
}

TEST_F(PanelClient, AFailingLimitedCallFreesItsSlot) {
  for (int i = 0; i < 20; ++i) {
    auto f = client_->limitedCall<int>([](SharedCancelToken) -> async::Future<int> {
      throw PanelError("boom");
      co_return 0;
    });
    EXPECT_EQ(outcome(f, [](int) { return std::string(); }), "ERR: boom");
  }
  EXPECT_EQ(client_->activeLimitedCalls(), 0);
}

TEST_F(PanelClient, RepliesAboveTenMebibytesFailAlsoWithoutALength) {
  auto fetch = [&](const char* path) {
    HttpRequest r;
    r.path = path;
    r.plainText = true;
    return outcome(client_->send(r), [](const HttpResponse& h) {
      return std::to_string(h.body.get_ref<const std::string&>().size());
    });
  };
  standIn_->routes(Json{{"GET /exact", {{"size", 10485760}}},
                        {"GET /over", {{"size", 10485761}}},
                        {"GET /chunked", {{"size", 50 * 1024 * 1024}, {"chunked", true}}}});
  EXPECT_EQ(fetch("/exact"), "10485760");
  EXPECT_EQ(fetch("/over"),
            "ERR: HttpFailure [unknown]: Response data too large, may cause memory overflow");
  const std::int64_t before = residentBytes();
  EXPECT_EQ(fetch("/chunked"),
            "ERR: HttpFailure [unknown]: Response data too large, may cause memory overflow");
  // The address sanitizer keeps freed blocks resident for a while (its quarantine), so the
  // toolkit's read buffers and the stand-in's chunks count again there (40 MiB was passed by
  // a few hundred KiB under load); an unbounded read of the 50 MiB body would hold its growing
  // buffer and the quarantined smaller ones, past 100 MiB.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::int64_t kBound = 64 * 1024 * 1024;
#else
  constexpr std::int64_t kBound = 20 * 1024 * 1024;
#endif
  EXPECT_LT(residentBytes() - before, kBound);
}

TEST(PanelFailureText, DescribePanelErrorFollowsItsRules) {
  auto text = [](std::exception_ptr e) {
    return async::errorText(describePanelError(e, "Prefix"));
  };
  auto failure = [](int status, Json body, std::string message = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return std::make_exception_ptr(TransportFailure(FailureKind::badResponse, {}, r, "", message));
  };
  EXPECT_EQ(text(failure(403, Json{{"message", "nope"}})),
            "Login status has expired, please log in again");
  EXPECT_EQ(text(failure(500, Json{{"message", "panel says"}})), "panel says");
  EXPECT_EQ(text(failure(500, Json{{"message", "   "}})), "Prefix: Network request failed");
  EXPECT_EQ(text(failure(500, "text", "why")), "Prefix: why");
  EXPECT_EQ(text(std::make_exception_ptr(PanelError("own text"))), "Prefix: own text");
  // An exception object passes unchanged.
  const auto object = std::make_exception_ptr(PanelException("object"));
  EXPECT_EQ(describePanelError(object, "Prefix"), object);
}

TEST(PanelFailureText, ExpiredLoginIsRecognisedCaseSensitively) {
  EXPECT_TRUE(isLoginExpiredError("HttpFailure [badResponse]: HTTP 403"));
  EXPECT_FALSE(isLoginExpiredError("http 403"));
  EXPECT_TRUE(
      isLoginExpiredError("Failed to get user info: Not logged in, unable to get user info"));
  EXPECT_FALSE(isLoginExpiredError("Not logged in, unable to get data"));
  EXPECT_TRUE(isLoginExpiredError("用户未登录"));
}

}  // namespace
}  // namespace tessik::app::panel

namespace tessik::app::panel {
namespace {

// Certificates are verified as usual: the stand-in's own CA is trusted only when the test adds
// its file, and then the panel answers over HTTPS.
TEST(PanelTls, TheServerCertificateIsVerifiedAndOneCaFileMayBeAdded) {
  auto standIn = app::testing::StandIn::start(true);
  ASSERT_NE(standIn, nullptr);
  standIn->route("GET /api/v1/user/info", Json{{"json", {{"data", {{"email", "tls@x"}}}}}});
  MemoryCredentialStore secrets;
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    PanelApiClient client(PanelApiClient::Options{
        nullptr, &secrets, nullptr, nullptr, {}, trusted ? standIn->caFile() : std::string()});
    client.setApiBaseUrlValue(standIn->origin() + "/api/v1");
    client.setTokenValue("T");
    EXPECT_EQ(outcome(client.getUserInfo(), [](const UserInfoResponse& r) { return r.data.email; }),
              trusted ? "tls@x" : "ERR: Failed to get user info: Network request failed");
  }
}

}  // namespace
}  // namespace tessik::app::panel
