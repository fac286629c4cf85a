#pragma once

// The one client of the service panel's REST API: the API base, the session token (a protected
// value, kept in the credential store), the conventions of every request, the limiter of ten
// concurrent limited calls, the failure texts, and one operation per panel request. A failed
// request passes the error interceptor (the recovery) before the operation sees it.
//
// Operations fail with PanelError (a text for the user) or pass a TransportFailure or
// PanelException unchanged where their rules say so. No log line holds the token, a password,
// an "Authorization" header or a request body.
//
// Threads: the event loop's thread.

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async.h"
#include "model/credential_store.h"
#include "model/preferences.h"
#include "panel/http_client.h"
#include "panel/panel_replies.h"

namespace tessik::app::panel {

inline constexpr const char* kAppUserAgent = "Mozilla/5.0 (dart:io) Nuvarin";
inline constexpr int kMaxLimitedCalls = 10;
inline constexpr const char* kAuthTokenKey = "auth_token";
inline constexpr const char* kPasswordKey = "password";
inline constexpr const char* kApiBaseUrlKey = "api_base_url";

// A text an operation fails with, as the user reads it.
class PanelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A failure object that `describePanelError` passes on unchanged.
class PanelException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value to throw for a failure of an operation whose own failure text is `prefix`.
std::exception_ptr describePanelError(std::exception_ptr error, const std::string& prefix);
// Whether the failure's text says the login has expired (case-sensitive).
bool isLoginExpiredError(const std::string& text);
bool isLoginExpiredError(std::exception_ptr error);

// The result of `checkoutOrder`: "type" 0 a QR content, else a payment address; "data" "true",
// "1" or "success" means already paid.
struct CheckoutResult {
  Int type = 1;
  std::string data;
};

class PanelApiClient {
 public:
  struct Options {
    Preferences* preferences = nullptr;
    CredentialStore* secrets = nullptr;
    // Drives the recovery's waits; the HTTP time-outs run on `httpTimers`.
    std::shared_ptr<Timers> timers;
    std::shared_ptr<Timers> httpTimers;
    ProxyFinder proxyFinder;
    std::string extraCaFile;
  };
  explicit PanelApiClient(Options options);

  HttpClient& http() { return *http_; }
  Timers& timers() { return *options_.timers; }
  Preferences* preferences() { return options_.preferences; }
  CredentialStore* secrets() { return options_.secrets; }

  // ---- API base and token --------------------------------------------------------------
  const std::optional<std::string>& apiBaseUrl() const { return apiBaseUrl_; }
  // The value alone, then the base options re-applied (restore at start, reset).
  void setApiBaseUrlValue(std::optional<std::string> url);
  void applyPanelBaseUrlAndHeaders();
  // Also written to "api_base_url" when not empty (not waited for).
  void setApiBaseUrl(std::string url);
  async::Future<void> persistApiBaseUrl();
  std::optional<std::string> getToken() const { return token_; }
  void setTokenValue(std::optional<std::string> token) { token_ = std::move(token); }
  // Drops the token; a login still in flight then keeps its token to itself, so a silent
  // re-login that ends after a logout cannot sign the user in again.
  std::uint64_t sessionEpoch() const { return sessionEpoch_; }
  void endSession() {
    token_.reset();
    ++sessionEpoch_;
  }
  // Holds it, then writes it to the credential store; a failed write keeps it in memory.
  async::Future<void> storeAuthToken(std::string token);

  // ---- sending -------------------------------------------------------------------------
  // Request interceptor applied, then the HTTP layer; a failure goes to the error
  // interceptor (the recovery) when one is installed.
  async::Future<HttpResponse> send(HttpRequest request);
  // One send without recovery (the recovery's own re-sends).
  async::Future<HttpResponse> sendOnce(HttpRequest request);
  using ErrorInterceptor = std::function<async::Future<HttpResponse>(TransportFailure)>;
  void setErrorInterceptor(ErrorInterceptor interceptor) { onError_ = std::move(interceptor); }
  // Whether a re-discovery of the API base runs (the recovery's flag).
  bool rediscoveryRunning = false;

  // ---- limiter -------------------------------------------------------------------------
  template <class T>
  async::Future<T> limitedCall(std::function<async::Future<T>(SharedCancelToken)> call);
  int activeLimitedCalls() const { return activeCalls_; }
  std::size_t waitingLimitedCalls() const { return waiters_.size(); }

  // ---- passport ------------------------------------------------------------------------
  async::Future<Json> login(std::string email, std::string password);
  async::Future<Json> registerAccount(std::string email, std::optional<std::string> emailCode,
                                      std::string inviteCode, std::string password);
  async::Future<void> sendEmailVerify(std::string email);
  async::Future<void> forgetPassword(std::string email, std::string emailCode,
                                     std::string password);
  async::Future<Json> requestGuestConfig(SharedCancelToken cancel);

  // ---- account -------------------------------------------------------------------------
  async::Future<UserInfoResponse> getUserInfo();
  async::Future<std::optional<std::vector<Int>>> getUserStat();
  async::Future<bool> changePassword(std::string oldPassword, std::string newPassword);
  async::Future<Json> getCommConfig();
  async::Future<std::vector<Json>> getNotices();
  async::Future<KnowledgeListResponse> getKnowledgeList(std::string language);
  async::Future<KnowledgeDetailResponse> getKnowledgeDetail(Int id, std::string language);
  // Tickets and traffic log entries as the panel's maps (their readers are the screens').
  async::Future<std::vector<Json>> getTickets();
  async::Future<Json> getTicket(Int id);
  async::Future<bool> saveTicket(std::string subject, Int level, std::string message);
  async::Future<bool> replyTicket(Int id, std::string message);
  async::Future<bool> closeTicket(Int id);
  async::Future<std::vector<Json>> getTrafficLog();
  async::Future<std::string> checkIn();
  async::Future<bool> redeemGiftCard(std::string code);
  async::Future<bool> redeemGiftCardByCode(std::string code);

  // ---- shop ----------------------------------------------------------------------------
  async::Future<PlanResponse> fetchPlans();
  async::Future<PlanDetail> fetchPlanDetail(Int planId);
  async::Future<OrderResponse> getOrders();
  async::Future<OrderDetail> getOrderDetail(std::string tradeNo);
  async::Future<Int> checkOrder(std::string tradeNo);
  async::Future<std::string> saveOrder(Int planId, std::string period,
                                       std::optional<std::string> couponCode);
  async::Future<CheckoutResult> checkoutOrder(std::string tradeNo, Int methodId);
  async::Future<bool> cancelOrder(std::string tradeNo);
  async::Future<std::vector<PaymentMethod>> getPaymentMethods();
  async::Future<Json> checkCoupon(std::string code, Int planId);
  async::Future<void> startNewPeriod();

  // ---- invitation ----------------------------------------------------------------------
  async::Future<InviteCodeResponse> getInviteCodes();
  async::Future<void> createInviteCode();
  async::Future<CommissionRecordsResponse> getCommissionRecords();
  async::Future<bool> withdrawCommission(std::string account, std::string method);
  async::Future<bool> transferCommission(Int amountCents);

 private:
  void attachAuthHeader(HttpRequest& request);
  async::Future<void> waitForRequestSlot();
  void releaseRequestSlot();
  // The token or the not-logged-in failure.
  std::string requireToken(const char* key) const;

  Options options_;
  std::unique_ptr<HttpClient> http_;
  std::optional<std::string> apiBaseUrl_;
  std::optional<std::string> token_;
  std::uint64_t sessionEpoch_ = 0;
  SharedCancelToken sharedCancel_ = std::make_shared<CancelToken>();
  std::set<SharedCancelToken> liveTokens_;
  int activeCalls_ = 0;
  std::deque<async::Promise<void>> waiters_;
  ErrorInterceptor onError_;
};

template <class T>
async::Future<T> PanelApiClient::limitedCall(
    std::function<async::Future<T>(SharedCancelToken)> call) {
  co_await waitForRequestSlot();
  SharedCancelToken token = sharedCancel_ ? sharedCancel_ : std::make_shared<CancelToken>();
  liveTokens_.insert(token);
  std::exception_ptr failure;
  std::optional<async::Stored<T>> result;
  try {
    auto running = call(token);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(running);
      result.emplace();
    } else {
      result.emplace(co_await std::move(running));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  releaseRequestSlot();
  liveTokens_.erase(token);
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*result);
  }
}

}  // namespace tessik::app::panel
