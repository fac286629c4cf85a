#include "panel/panel_client.h"

#include "model/app_log.h"
#include "panel/endpoint_util.h"
#include "panel/panel_texts.h"
#include "panel/secrets.h"

namespace tessik::app::panel {

using namespace endpoint;

std::exception_ptr describePanelError(std::exception_ptr error, const std::string& prefix) {
  try {
    std::rethrow_exception(error);
  } catch (const TransportFailure& f) {
    if (f.response && (f.response->status == 401 || f.response->status == 403))
      return std::make_exception_ptr(PanelError(panelText("loginStatusExpired")));
    if (f.response && f.response->body.is_object()) {
      const Json* m = at(f.response->body, "message");
      if (m && !m->is_null() && !trim(textForm(*m)).empty())
        return std::make_exception_ptr(PanelError(textForm(*m)));
    }
    if (!trim(f.message).empty())
      return std::make_exception_ptr(PanelError(prefix + ": " + f.message));
    return std::make_exception_ptr(PanelError(prefix + ": " + panelText("networkRequestFailed")));
  } catch (const PanelException&) {
    return error;
  } catch (const std::exception& e) {
    return std::make_exception_ptr(PanelError(prefix + ": " + e.what()));
  } catch (...) {
    return std::make_exception_ptr(PanelError(prefix + ": " + async::errorText(error)));
  }
}

bool isLoginExpiredError(const std::string& text) {
  static const char* const markers[] = {"未登录",          "登陆已过期",      "登录已过期",
                                        "Unauthenticated", "Unauthorized",    "status: 401",
                                        "HTTP 401",        "statusCode: 401", "status: 403",
                                        "HTTP 403",        "statusCode: 403"};
  for (const char* m : markers)
    if (text.find(m) != std::string::npos) return true;
  for (const char* key : {"loginStatusExpired", "notLoggedInCannotGetUserInfo",
                          "notLoggedInCannotGetSubscribe", "notLoggedInCannotGetAuth"}) {
    if (text.find(panelText(key)) != std::string::npos) return true;
  }
  return false;
}

bool isLoginExpiredError(std::exception_ptr error) {
  return isLoginExpiredError(async::errorText(error));
}

PanelApiClient::PanelApiClient(Options options) : options_(std::move(options)) {
  if (!options_.timers) options_.timers = makeEventLoopTimers();
  HttpClientOptions http;
  http.connectTimeoutMs = 30000;
  http.sendTimeoutMs = 30000;
  http.receiveTimeoutMs = 35000;
  http.maxRedirects = 3;
  http.maxBodyBytes = 10 * 1024 * 1024;
  http.tooLargeText = panelText("responseDataTooLarge");
  http.proxyFinder = options_.proxyFinder;
  http.extraCaFile = options_.extraCaFile;
  http.timers = options_.httpTimers;
  http_ = std::make_unique<HttpClient>(std::move(http));
  applyPanelBaseUrlAndHeaders();
}

void PanelApiClient::applyPanelBaseUrlAndHeaders() {
  http_->options().baseUrl = apiBaseUrl_.value_or("");
  http_->options().headers = endpoint::fieldsOf("Content-Type", "application/json", "Accept",
                                                "application/json", "User-Agent", kAppUserAgent);
}

void PanelApiClient::setApiBaseUrlValue(std::optional<std::string> url) {
  apiBaseUrl_ = std::move(url);
  applyPanelBaseUrlAndHeaders();
}

void PanelApiClient::setApiBaseUrl(std::string url) {
  setApiBaseUrlValue(url);
  if (!url.empty() && options_.preferences) options_.preferences->setString(kApiBaseUrlKey, url);
}

async::Future<void> PanelApiClient::persistApiBaseUrl() {
  if (!apiBaseUrl_ || apiBaseUrl_->empty() || !options_.preferences) co_return;
  async::Promise<void> written;
  options_.preferences->setString(kApiBaseUrlKey, *apiBaseUrl_, [written](bool) { written.set(); });
  co_await written.future();
}

async::Future<void> PanelApiClient::storeAuthToken(std::string token) {
  token_ = token;
  if (!options_.secrets) co_return;
  const bool ok = co_await writeSecret(*options_.secrets, kAuthTokenKey, token);
  if (!ok)
    logApp("the session token could not be kept in the credential store", AppLogLevel::warning);
}

void PanelApiClient::attachAuthHeader(HttpRequest& request) {
  if (token_) {
    std::erase_if(request.headers, [](const auto& h) {
      return h.first == "Authorization" || h.first == "authorization";
    });
    request.headers.emplace_back("Authorization", *token_);
  }
  if (!request.cancel) request.cancel = sharedCancel_;
}

async::Future<HttpResponse> PanelApiClient::sendOnce(HttpRequest request) {
  attachAuthHeader(request);
  return http_->send(std::move(request));
}

async::Future<HttpResponse> PanelApiClient::send(HttpRequest request) {
  std::optional<TransportFailure> failure;
  try {
    co_return co_await sendOnce(request);
  } catch (const TransportFailure& f) {
    failure = f;
  }
  if (!onError_) throw *failure;
  co_return co_await onError_(std::move(*failure));
}

async::Future<void> PanelApiClient::waitForRequestSlot() {
  while (activeCalls_ >= kMaxLimitedCalls) {
    async::Promise<void> wake;
    waiters_.push_back(wake);
    co_await wake.future();
  }
  ++activeCalls_;
}

void PanelApiClient::releaseRequestSlot() {
  activeCalls_ = std::max(0, activeCalls_ - 1);
  if (!waiters_.empty()) {
    auto first = waiters_.front();
    waiters_.pop_front();
    if (!first.done()) first.set();
  }
}

std::string PanelApiClient::requireToken(const char* key) const {
  if (!token_ || token_->empty()) failKey(key);
  return *token_;
}

// ---- passport --------------------------------------------------------------------------

async::Future<Json> PanelApiClient::login(std::string email, std::string password) {
  email = trim(email);
  password = trim(password);
  if (email.empty()) failKey("pleaseInputEmail");
  if (password.empty()) failKey("pleaseInputPassword");
  // Characters, not bytes.
  if (QString::fromStdString(password).size() < 6) failKey("passwordTooShort");
  const std::uint64_t epoch = sessionEpoch_;
  std::exception_ptr failure;
  try {
    const HttpResponse r = co_await send(
        form("POST", "/passport/auth/login", fieldsOf("email", email, "password", password), true));
    if (!r.hasBody()) failKey("loginFailedEmptyData");
    if (!r.body.is_object())
      fail(panelText("loginFailedFormatError") + "（" + std::to_string(r.status) + "）");
    const Json* data = at(r.body, "data");
    if (data && data->is_object()) {
      const Json* auth = at(*data, "auth_data");
      if (auth && auth->is_string() && !auth->get<std::string>().empty()) {
        if (epoch == sessionEpoch_) co_await storeAuthToken(auth->get<std::string>());
        co_return *data;
      }
    }
    const Json* message = at(r.body, "message");
    const std::string text = message && !message->is_null() ? trim(textForm(*message)) : "";
    fail(text.empty() ? panelText("loginFailedRetry") : text);
  } catch (const PanelError&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const TransportFailure& f) {
    if (f.kind == FailureKind::connectionTimeout || f.kind == FailureKind::sendTimeout ||
        f.kind == FailureKind::receiveTimeout)
      failKey("networkConnectionTimeout");
    if (f.kind == FailureKind::connectionError) failKey("cannotConnectToServer");
  } catch (...) {
  }
  std::rethrow_exception(describePanelError(failure, panelText("loginFailed")));
}

async::Future<Json> PanelApiClient::registerAccount(std::string email,
                                                    std::optional<std::string> emailCode,
                                                    std::string inviteCode, std::string password) {
  std::exception_ptr failure;
  try {
    const HttpResponse r =
        co_await send(form("POST", "/passport/auth/register",
                           fieldsOf("email", email, "password", password, "invite_code", inviteCode,
                                    "email_code", emailCode.value_or("")),
                           true));
    if (isNull(entry(r, "data"))) {
      const Json* m = entry(r, "message");
      fail(isNull(m) ? std::string("注册失败，请稍后重试") : textForm(*m));
    }
    co_return r.body;
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(describePanelError(failure, panelText("registerFailed")));
}

async::Future<void> PanelApiClient::sendEmailVerify(std::string email) {
  std::exception_ptr failure;
  try {
    const HttpResponse r =
        co_await send(form("POST", "/passport/comm/sendEmailVerify",
                           fieldsOf("email", email, "recaptcha_data", ""), true));
    if (r.status != 200) {
      if (r.hasBody() && !isNull(entry(r, "message"))) fail(messageText(r));
      fail("服务器错误 (" + std::to_string(r.status) + ")");
    }
    if (!isNull(entry(r, "data"))) co_return;
    if (!isNull(entry(r, "message"))) fail(messageText(r));
    failKey("sendEmailCodeFailed");
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(describePanelError(failure, panelText("sendEmailCodeFailed")));
}

async::Future<void> PanelApiClient::forgetPassword(std::string email, std::string emailCode,
                                                   std::string password) {
  std::exception_ptr failure;
  try {
    const HttpResponse r = co_await send(
        form("POST", "/passport/auth/forget",
             fieldsOf("email", email, "password", password, "email_code", emailCode), true));
    if (isNull(entry(r, "data"))) {
      const Json* m = entry(r, "message");
      const std::string t = isNull(m) ? std::string("重置密码失败，请稍后重试") : textForm(*m);
      logApp("重置密码失败: " + t);
      fail(t);
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(describePanelError(failure, panelText("resetPasswordFailed")));
}

async::Future<Json> PanelApiClient::requestGuestConfig(SharedCancelToken cancel) {
  HttpRequest request = get("/guest/comm/config", false);
  request.cancel = std::move(cancel);
  const HttpResponse r = co_await send(std::move(request));
  const Json* data = r.hasBody() ? entry(r, "data") : nullptr;
  if (isNull(data)) failKey("fetchEmailWhitelistConfigFailed");
  if (!data->is_object()) throw PanelException("the guest configuration is not a map");
  co_return normalizeEmailWhitelist(*data);
}

}  // namespace tessik::app::panel
