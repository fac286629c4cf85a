#include "adapter/provider/healthcheck.h"

#include <boost/asio/this_coro.hpp>

#include "common/regex/regex.h"
#include "common/sync/latch.h"
#include "common/sync/semaphore.h"
#include "common/text/unicode.h"
#include "common/utils/uuid.h"
#include "component/resource/fetcher.h"
#include "log/log.h"

namespace tessik::provider {

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The patterns of a group's filter text: trimmed, split at grave accents, blanks dropped.
std::vector<std::string> FilterPatterns(std::string_view filter) {
  std::vector<std::string> out;
  filter = text::TrimSpace(filter);
  if (filter.empty()) return out;
  for (const auto& part : text::Split(filter, '`')) {
    if (auto trimmed = text::TrimSpace(part); !trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

struct RunState {
  sync::Semaphore slots{kHealthCheckConcurrency};
  sync::Latch pending;
};

Task<void> TestOne(context::ContextPtr parent, std::chrono::milliseconds timeout,
                   constant::ProxyPtr proxy, std::string url, std::string id,
                   utils::IntRanges<uint16_t> expected, std::shared_ptr<RunState> state) {
  auto [ctx, cancel] = context::WithTimeout(parent, timeout);
  const std::string name = proxy->Name();
  log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", name, url, id);
  (void)co_await proxy->URLTest(ctx, url, std::move(expected));
  log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", name, url,
               proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
  cancel();
  state->slots.Release();
  state->pending.CountDown();
}

}  // namespace

HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
                         std::chrono::milliseconds timeout, std::chrono::seconds interval,
                         bool lazy, utils::IntRanges<uint16_t> expectedStatus)
    : url_(std::move(url)),
      lazy_(lazy),
      expectedStatus_(std::move(expectedStatus)),
      timeout_(timeout),
      proxies_(std::move(proxies)),
      interval_(interval) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

HealthCheck::~HealthCheck() {
  close();
}

void HealthCheck::close() {
  if (cancel_) cancel_();
}

std::chrono::seconds HealthCheck::interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

std::map<std::string, HealthCheck::extraOption> HealthCheck::extra() const {
  std::lock_guard lock(mu_);
  return extra_;
}

void HealthCheck::touch() {
  lastTouch_.store(SteadyNanos());
}

void HealthCheck::setProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lock(mu_);
  proxies_ = std::move(proxies);
}

void HealthCheck::registerHealthCheckTask(std::string url,
                                          utils::IntRanges<uint16_t> expectedStatus,
                                          std::string filter, uint32_t intervalSeconds) {
  std::string trimmed(text::TrimSpace(url));
  if (trimmed.empty() || trimmed == url_) {
    log::Debugln("ignore invalid health check url: {}", trimmed);
    return;
  }
  auto patterns = FilterPatterns(filter);
  std::lock_guard lock(mu_);
  if (interval_.count() == 0) interval_ = std::chrono::seconds(intervalSeconds);
  if (auto it = extra_.find(trimmed); it != extra_.end()) {
    it->second.filters.insert(patterns.begin(), patterns.end());
    log::Debugln("health check url: {} exists", trimmed);
    return;
  }
  extra_.emplace(std::move(trimmed),
                 extraOption{std::move(expectedStatus), {patterns.begin(), patterns.end()}});
}

Task<void> HealthCheck::check() {
  {
    std::lock_guard lock(mu_);
    if (proxies_.empty()) co_return;
  }
  auto self = shared_from_this();
  auto op = [self]() -> Task<Result<bool>> { return self->run(); };
  (void)co_await singleDo_.Do(std::move(op));
}

Task<Result<bool>> HealthCheck::run() {
  const std::string id = utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {{{}}}", id);
  std::vector<constant::ProxyPtr> proxies;
  std::map<std::string, extraOption> extra;
  {
    std::lock_guard lock(mu_);
    proxies = proxies_;
    extra = extra_;
  }
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RunState>();

  auto execute = [&](const std::string& rawUrl, const extraOption& option) -> Task<void> {
    std::string url(text::TrimSpace(rawUrl));
    if (url.empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
      co_return;
    }
    std::shared_ptr<const regex::Regex> pattern;
    if (!option.filters.empty()) {
      std::string joined;
      for (const auto& f : option.filters) {
        if (!joined.empty()) joined += '|';
        joined += f;
      }
      auto compiled = regex::Regex::Compile(joined);
      if (!compiled) {
        // Groups compile every pattern when they are built, so this is a pattern that only
        // fails joined with another; testing nobody beats testing names it meant to leave out.
        log::Warnln("Health check filter of {} is invalid: {}", url, compiled.error());
        co_return;
      }
      pattern = std::move(*compiled);
    }
    for (const auto& proxy : proxies) {
      if (pattern && !pattern->Search(proxy->Name())) continue;
      // The 11th test waits here until one of the ten under way ends.
      if (auto acquired = co_await state->slots.Acquire(); !acquired) co_return;
      state->pending.Add();
      Spawn(executor, TestOne(ctx_, timeout_, proxy, url, id, option.expectedStatus, state));
    }
  };

  co_await execute(url_, extraOption{expectedStatus_, {}});
  for (const auto& [url, option] : extra) co_await execute(url, option);
  (void)co_await state->pending.Wait();
  log::Debugln("Finish A Health Checking {{{}}}", id);
  co_return true;
}

Task<void> HealthCheck::process() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto first = [self]() -> Task<void> { co_await self->check(); };
  Spawn(executor, std::move(first));
  auto clock = resource::Clock::Real();
  auto next = std::chrono::steady_clock::now();
  while (true) {
    const auto period = interval();
    if (period.count() <= 0) co_return;
    next += period;
    auto now = std::chrono::steady_clock::now();
    // A run longer than the period delays the next tick; missed ticks are not made up.
    if (next < now) next = now;
    if (auto slept = co_await clock.sleep(ctx_, next - now); !slept) co_return;
    const int64_t touched = lastTouch_.load();
    if (lazy_ && (touched == 0 ||
                  SteadyNanos() - touched >=
                      std::chrono::duration_cast<std::chrono::nanoseconds>(period).count())) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await check();
  }
}

std::shared_ptr<HealthCheck> NewHealthCheck(std::vector<constant::ProxyPtr> proxies,
                                            std::string url, uint32_t timeoutMs,
                                            uint32_t intervalSeconds, bool lazy,
                                            utils::IntRanges<uint16_t> expectedStatus) {
  if (timeoutMs == 0) timeoutMs = 5000;
  if (url.empty()) {
    intervalSeconds = 0;
    expectedStatus = {};
  }
  return std::make_shared<HealthCheck>(
      std::move(proxies), std::move(url), std::chrono::milliseconds(timeoutMs),
      std::chrono::seconds(intervalSeconds), lazy, std::move(expectedStatus));
}

}  // namespace tessik::provider
