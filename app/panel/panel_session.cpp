#include "panel/panel_session.h"

#include <QDateTime>

#include "model/app_log.h"
#include "model/record.h"
#include "panel/endpoint_util.h"
#include "panel/panel_texts.h"
#include "panel/secrets.h"

namespace tessik::app::panel {

using namespace endpoint;

namespace {

constexpr const char* kEmailKey = "email";
constexpr const char* kLastRefreshKey = "last_token_refresh_at";
constexpr const char* kSubscribeCacheKey = "cached_subscribe_info";
constexpr const char* kUserCacheKey = "cached_user_info";
constexpr const char* kCurrencyCacheKey = "cached_currency_symbol";

// The preferences complete on their own thread unless given a post: the completion is brought
// to the event loop either way.
Preferences::Done onLoop(async::Promise<bool> done) {
  return [done](bool written) { async::postToEventLoop([done, written] { done.set(written); }); };
}

}  // namespace

async::Future<bool> writePreference(Preferences& prefs, std::string key, Json value) {
  async::Promise<bool> done;
  if (!prefs.available()) {
    done.set(false);
    return done.future();
  }
  if (value.is_boolean()) {
    prefs.setBool(key, value.get<bool>(), onLoop(done));
  } else if (value.is_number_integer()) {
    prefs.setInt(key, value.get<std::int64_t>(), onLoop(done));
  } else {
    prefs.setString(key, value.is_string() ? value.get<std::string>() : value.dump(), onLoop(done));
  }
  return done.future();
}

async::Future<bool> removePreference(Preferences& prefs, std::string key) {
  async::Promise<bool> done;
  if (!prefs.available()) {
    done.set(false);
    return done.future();
  }
  prefs.remove(key, onLoop(done));
  return done.future();
}

PanelSession::PanelSession(Options options) : options_(std::move(options)) {
  if (!options_.nowMs) options_.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void PanelSession::changed() {
  if (options_.onChange) options_.onChange();
  revision_.set(revision_.value() + 1);
}

BadgeListening PanelSession::listenToChanges(std::function<void()> listener) {
  return revision_.listen([listener = std::move(listener)](const Int&) { listener(); });
}

async::Future<bool> PanelSession::startPanelSession() {
  bool signedIn = false;
  try {
    if (Preferences* p = prefs()) {
      if (auto base = p->getString(kApiBaseUrlKey); base && !base->empty())
        options_.panel->setApiBaseUrlValue(*base);
    }
    if (CredentialStore* s = options_.panel->secrets()) {
      const std::string token = co_await readSecret(*s, kAuthTokenKey);
      if (!token.empty()) options_.panel->setTokenValue(token);
    }
    refreshTokenIfNeeded().ignoreFailure();
    if (options_.config) {
      options_.config->refreshConfigAndApiHost().then([this](const async::Future<bool>& f) {
        if (f.failed()) return f.ignoreFailure();
        if (f.get() && options_.panel->getToken()) refreshTokenIfNeeded(true).ignoreFailure();
      });
    }
    signedIn = options_.panel->getToken().has_value();
    if (signedIn) restoreCachedAccount();
  } catch (const std::exception&) {
    signedIn = false;
  }
  co_return signedIn;
}

async::Future<bool> PanelSession::refreshTokenIfNeeded(bool force) {
  if (refreshing_) return *refreshing_;
  auto run = runTokenRefresh(force);
  // A run that completed at once is not kept: the next caller starts afresh.
  if (!run.ready()) {
    refreshing_ = run;
    run.then([this](const async::Future<bool>&) { refreshing_.reset(); });
  }
  return run;
}

async::Future<bool> PanelSession::runTokenRefresh(bool force) {
  const std::uint64_t epoch = options_.panel->sessionEpoch();
  try {
    const auto base = options_.panel->apiBaseUrl();
    if (!options_.panel->getToken() || !base || base->empty()) co_return false;
    Preferences* p = prefs();
    const std::string email = trim(p ? p->getString(kEmailKey).value_or("") : "");
    std::string password;
    if (CredentialStore* s = options_.panel->secrets())
      password = trim(co_await readSecret(*s, kPasswordKey));
    if (email.empty() || password.empty()) co_return false;
    // Signed out while the password was read: no login any more.
    if (epoch != options_.panel->sessionEpoch()) co_return false;
    if (!force) {
      // A refresh time in the future counts as recent too.
      const auto last = getLastTokenRefreshAt();
      if (last && *last > 0 && options_.nowMs() - *last < kTokenRefreshIntervalMs) co_return true;
    }
    ++silentLogins;
    co_await options_.panel->login(email, password);
    setLastTokenRefreshAt(options_.nowMs());
    co_return true;
  } catch (const std::exception& e) {
    logApp(std::string("silent re-login failed: ") + e.what(), AppLogLevel::warning);
  }
  co_return false;
}

std::optional<std::int64_t> PanelSession::getLastTokenRefreshAt() const {
  Preferences* p = options_.panel->preferences();
  return p ? p->getInt(kLastRefreshKey) : std::nullopt;
}

void PanelSession::setLastTokenRefreshAt(std::int64_t ms) {
  if (Preferences* p = prefs()) p->setInt(kLastRefreshKey, ms);
}

async::Future<void> PanelSession::refreshAccountOnStart() {
  const auto base = options_.panel->apiBaseUrl();
  if (!options_.panel->getToken() || !base || base->empty()) co_return;
  auto timers = std::shared_ptr<Timers>(&options_.panel->timers(), [](Timers*) {});
  co_await async::withTimeout(*timers, refreshTokenIfNeeded(), 3000);
  std::exception_ptr failure;
  try {
    auto user = options_.panel->getUserInfo();
    auto currency = refreshSessionIfStale();
    co_await async::whenAll(user, currency);
    if (user.failed()) {
      user.ignoreFailure();
    } else {
      setUserInfo(user.get().data);
    }
    if (currency.failed()) std::rethrow_exception(currency.error());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await handleSessionError(failure);
    co_return;
  }
  try {
    const auto stat = co_await options_.panel->getUserStat();
    if (stat && !stat->empty()) {
      pendingOrderCount = (*stat)[0];
      if (stat->size() > 1) openTicketCount = (*stat)[1];
      changed();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await handleSessionError(failure);
}

async::Future<SubscribeResponse> PanelSession::getSubscribe() {
  std::exception_ptr failure;
  try {
    if (!options_.panel->getToken()) failKey("notLoggedInCannotGetSubscribe");
    HttpRequest request;
    request.path = "/user/getSubscribe";
    const HttpResponse r = co_await options_.panel->send(std::move(request));
    if (r.hasBody()) {
      const Json* m = entry(r, "message");
      const Json* d = entry(r, "data");
      if (!isNull(m) && !textForm(*m).empty() && (isNull(d) || *d == Json(false)))
        fail(textForm(*m));
    }
    if (r.status != 200 || !r.hasBody()) failKey("getSubscribeInfoFailedServerError");
    if (!r.body.is_object()) throw ReadError("expected a map, found " + jsonKind(r.body));
    co_return ::tessik::app::fromJson<SubscribeResponse>(r.body);
  } catch (...) {
    failure = std::current_exception();
  }
  std::rethrow_exception(describePanelError(failure, panelText("getSubscribeInfoFailed")));
}

async::Future<SubscribeResponse> PanelSession::getSubscribeShared() {
  if (subscribing_) return *subscribing_;
  auto run = getSubscribe();
  if (!run.ready()) {
    subscribing_ = run;
    run.then([this](const async::Future<SubscribeResponse>& f) {
      f.ignoreFailure();
      subscribing_.reset();
    });
  }
  return run;
}

async::Future<void> PanelSession::refreshSubscribeInfo() {
  try {
    co_await refreshSubscribeInfoReporting();
  } catch (const std::exception&) {
  }
}

void PanelSession::setUserInfo(UserInfo info) {
  userInfo_ = std::move(info);
  if (Preferences* p = prefs()) p->setString(kUserCacheKey, userInfo_->toJson().dump());
  changed();
}

void PanelSession::setSubscribeInfo(SubscribeInfo info) {
  subscribeInfo_ = std::move(info);
  cacheSubscribeInfo(*subscribeInfo_);
  changed();
}

void PanelSession::restoreCachedAccount() {
  Preferences* p = prefs();
  if (!p) return;
  try {
    if (auto text = p->getString(kUserCacheKey); text && !text->empty() && !userInfo_)
      userInfo_ = UserInfo::fromJson(Json::parse(*text));
  } catch (const std::exception& e) {
    logApp(std::string("cached user info dropped: ") + e.what(), AppLogLevel::warning);
    p->remove(kUserCacheKey);
  }
  try {
    if (auto text = p->getString(kSubscribeCacheKey); text && !text->empty() && !subscribeInfo_)
      subscribeInfo_ = ::tessik::app::fromJson<SubscribeInfo>(Json::parse(*text));
  } catch (const std::exception& e) {
    logApp(std::string("cached subscription dropped: ") + e.what(), AppLogLevel::warning);
    p->remove(kSubscribeCacheKey);
  }
  changed();
}

async::Future<void> PanelSession::refreshSubscribeInfoReporting() {
  const SubscribeResponse r = co_await getSubscribeShared();
  subscribeInfo_ = r.data;
  cacheSubscribeInfo(r.data);
  changed();
}

void PanelSession::cacheSubscribeInfo(const SubscribeInfo& info) {
  if (Preferences* p = prefs()) p->setString(kSubscribeCacheKey, ::tessik::app::toJsonText(info));
}

async::Future<void> PanelSession::refreshSessionIfStale(bool force) {
  if (!options_.panel->getToken()) co_return;
  if (!force && lastCurrencyRefreshMs_ &&
      options_.panel->timers().nowMs() - *lastCurrencyRefreshMs_ < kCurrencyRefreshIntervalMs)
    co_return;
  if (!currencyRefresh_) {
    auto run = refreshCurrencySymbol();
    if (run.ready()) {
      co_await std::move(run);
      co_return;
    }
    currencyRefresh_ = run;
    run.then([this](const async::Future<void>& f) {
      f.ignoreFailure();
      currencyRefresh_.reset();
    });
  }
  auto running = *currencyRefresh_;
  co_await std::move(running);
}

async::Future<void> PanelSession::refreshCurrencySymbol() {
  try {
    auto timers = std::shared_ptr<Timers>(&options_.panel->timers(), [](Timers*) {});
    auto config = options_.panel->getCommConfig();
    const auto got = co_await async::withTimeout(*timers, config, 5000);
    if (!got) {
      if (config.failed()) std::rethrow_exception(config.error());
      throw std::runtime_error("TimeoutException after 0:00:05.000000");
    }
    const Json* symbol = at(*got, "currency_symbol");
    if (symbol && symbol->is_string() && !symbol->get<std::string>().empty()) {
      setCurrencySymbol(symbol->get<std::string>(), true);
    } else {
      setCurrencySymbol(currencySymbol_, true);
    }
    lastCurrencyRefreshMs_ = options_.panel->timers().nowMs();
  } catch (const std::exception& e) {
    logApp(std::string("刷新货币符号失败: ") + e.what(), AppLogLevel::warning);
    if (currencySymbol_.empty()) setCurrencySymbol("¥");
  }
}

void PanelSession::setCurrencySymbol(std::string symbol, bool persist) {
  currencySymbol_ = symbol.empty() ? "¥" : std::move(symbol);
  if (persist) {
    if (Preferences* p = prefs()) p->setString(kCurrencyCacheKey, currencySymbol_);
  }
  changed();
}

void PanelSession::resetCurrencySymbol() {
  lastCurrencyRefreshMs_.reset();
  setCurrencySymbol("¥");
  if (Preferences* p = prefs()) p->remove(kCurrencyCacheKey);
}

void PanelSession::clearCachedUserInfo() {
  userInfo_.reset();
  if (Preferences* p = prefs()) p->remove(kUserCacheKey);
  changed();
}

void PanelSession::clearCachedSubscribeInfo() {
  subscribeInfo_.reset();
  if (Preferences* p = prefs()) p->remove(kSubscribeCacheKey);
  changed();
}

async::Future<void> PanelSession::clearSession() {
  options_.panel->endSession();
  // Every step runs: a credential store that is gone must not leave the e-mail and the
  // switches behind, nor a failed preference write the password.
  CredentialStore* secrets = options_.panel->secrets();
  if (secrets && !co_await removeSecret(*secrets, kAuthTokenKey))
    logApp("clearing the session: the token could not be removed", AppLogLevel::warning);
  if (Preferences* p = prefs()) {
    if (!co_await writePreference(*p, "autoLogin", false))
      logApp("clearing the session: autoLogin not stored", AppLogLevel::warning);
    if (!co_await writePreference(*p, "rememberAccount", false))
      logApp("clearing the session: rememberAccount not stored", AppLogLevel::warning);
    if (!co_await writePreference(*p, kEmailKey, ""))
      logApp("clearing the session: email not stored", AppLogLevel::warning);
  }
  if (secrets && !co_await removeSecret(*secrets, kPasswordKey))
    logApp("clearing the session: the password could not be removed", AppLogLevel::warning);
}

async::Future<void> PanelSession::logoutAndGoToLogin() {
  co_await clearSession();
  resetCurrencySymbol();
  clearCachedUserInfo();
  clearCachedSubscribeInfo();
  if (options_.resetHomeFlags) options_.resetHomeFlags();
  if (options_.navigateToLogin) options_.navigateToLogin();
}

async::Future<void> PanelSession::handleSessionError(std::exception_ptr error) {
  if (isLoginExpiredError(error)) co_await logoutAndGoToLogin();
}

}  // namespace tessik::app::panel
