#include "transport/xhttp/reuse.h"

#include "common/httputils/httputils.h"

namespace tessik::xhttp {

namespace {

// Hand-outs left of a transport without a request limit.
constexpr int32_t kUnlimitedRequests = (1 << 30) - 1;

Result<Range> ParseLimit(const std::string& text, std::string_view key) {
  auto range = ParseRange(text, "0");
  if (!range) return Fail(Error::Wrap(range.error(), fmt::format("invalid {}", key)));
  return *range;
}

}  // namespace

struct ReuseManager::Entry {
  std::shared_ptr<httpclient::RoundTripper> transport;
  std::atomic<int32_t> openUsage{0};
  std::atomic<int32_t> leftRequests{0};
  std::atomic<int32_t> reuseCount{0};
  int32_t maxReuseTimes = 0;                      // 0: no limit
  std::optional<Clock::time_point> unreusableAt;  // none: no age limit
  std::atomic<bool> closed{false};

  bool Exhausted() const {
    return leftRequests.load() <= 0 || (maxReuseTimes > 0 && reuseCount.load() >= maxReuseTimes);
  }
  // Only the first close closes the transport.
  void Close() {
    if (!closed.exchange(true)) httputils::CloseTransport(*transport);
  }
};

namespace {

// One connection's share of a pooled transport.
class ReuseTransport final : public httpclient::RoundTripper, public httpclient::TransportCloser {
 public:
  ReuseTransport(std::shared_ptr<ReuseManager::Entry> entry,
                 std::function<ReuseManager::Clock::time_point()> now)
      : entry_(std::move(entry)), now_(std::move(now)) {}
  ~ReuseTransport() override { (void)CloseTransport(); }

  Task<Result<std::unique_ptr<httpclient::Response>>> RoundTrip(
      std::shared_ptr<httpclient::Request> req) override {
    return entry_->transport->RoundTrip(std::move(req));
  }

  // Gives the share back (the first time only); the last share of a transport that may not be
  // handed out again closes it.
  Status CloseTransport() override {
    if (removed_.exchange(true)) return {};
    int32_t left = entry_->openUsage.fetch_sub(1) - 1;
    if (left < 0) {
      entry_->openUsage.store(0);
      left = 0;
    }
    if (left > 0) return {};
    if (entry_->Exhausted() || (entry_->unreusableAt && now_() > *entry_->unreusableAt)) {
      entry_->Close();
    }
    return {};
  }

 private:
  std::shared_ptr<ReuseManager::Entry> entry_;
  std::function<ReuseManager::Clock::time_point()> now_;
  std::atomic<bool> removed_{false};
};

}  // namespace

Result<ReuseManagerRanges> ResolveManagerConfig(const std::optional<ReuseConfig>& config) {
  if (!config) return ReuseManagerRanges{};
  auto concurrency = ParseLimit(config->MaxConcurrency, "max-concurrency");
  if (!concurrency) return Fail(concurrency.error());
  auto connections = ParseLimit(config->MaxConnections, "max-connections");
  if (!connections) return Fail(connections.error());
  return ReuseManagerRanges{*concurrency, *connections};
}

Result<ReuseEntryRanges> ResolveEntryConfig(const std::optional<ReuseConfig>& config) {
  if (!config) return ReuseEntryRanges{};
  auto reuse = ParseLimit(config->CMaxReuseTimes, "c-max-reuse-times");
  if (!reuse) return Fail(reuse.error());
  auto requests = ParseLimit(config->HMaxRequestTimes, "h-max-request-times");
  if (!requests) return Fail(requests.error());
  auto secs = ParseLimit(config->HMaxReusableSecs, "h-max-reusable-secs");
  if (!secs) return Fail(secs.error());
  return ReuseEntryRanges{*reuse, *requests, *secs};
}

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const std::optional<ReuseConfig>& config,
                                                        TransportMaker maker) {
  if (!config) return std::shared_ptr<ReuseManager>();
  auto manager = ResolveManagerConfig(config);
  if (!manager) return Fail(manager.error());
  auto entry = ResolveEntryConfig(config);
  if (!entry) return Fail(entry.error());
  std::shared_ptr<ReuseManager> m(new ReuseManager());
  m->maxConcurrency_ = manager->MaxConcurrency.Rand();
  m->maxConnections_ = manager->MaxConnections.Rand();
  m->ranges_ = *entry;
  m->maker_ = std::move(maker);
  return m;
}

std::shared_ptr<httpclient::RoundTripper> ReuseManager::GetTransport() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  CleanUpLocked(now);
  std::shared_ptr<Entry> entry;
  if (!entries_.empty() &&
      (maxConnections_ <= 0 || entries_.size() >= static_cast<size_t>(maxConnections_))) {
    entry = PickLocked();
  }
  if (entry) {
    ++entry->reuseCount;
  } else {
    entry = std::make_shared<Entry>();
    entry->transport = maker_();
    entry->leftRequests =
        ranges_.HMaxRequestTimes.Max >= 1 ? ranges_.HMaxRequestTimes.Rand() : kUnlimitedRequests;
    if (ranges_.HMaxReusableSecs.Max > 0) {
      entry->unreusableAt = now + std::chrono::seconds(ranges_.HMaxReusableSecs.Rand());
    }
    if (ranges_.CMaxReuseTimes.Max > 0) entry->maxReuseTimes = ranges_.CMaxReuseTimes.Rand();
    entries_.push_back(entry);
  }
  ++entry->openUsage;
  if (entry->leftRequests.load() > 0) --entry->leftRequests;
  return std::make_shared<ReuseTransport>(entry, now_);
}

std::shared_ptr<ReuseManager::Entry> ReuseManager::PickLocked() {
  std::shared_ptr<Entry> best;
  for (const auto& e : entries_) {
    if (e->closed.load() || e->Exhausted()) continue;
    const int32_t usage = e->openUsage.load();
    if (maxConcurrency_ >= 1 && usage >= maxConcurrency_) continue;
    if (!best || usage < best->openUsage.load()) best = e;
  }
  return best;
}

void ReuseManager::CleanUpLocked(Clock::time_point now) {
  std::vector<std::shared_ptr<Entry>> kept;
  for (auto& e : entries_) {
    if (e->closed.load()) continue;
    const bool idle = e->openUsage.load() == 0;
    if (idle && (e->leftRequests.load() <= 0 || (e->unreusableAt && now > *e->unreusableAt))) {
      e->Close();
      continue;
    }
    kept.push_back(std::move(e));
  }
  entries_ = std::move(kept);
}

Status ReuseManager::Close() {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) e->Close();
  entries_.clear();
  return {};
}

size_t ReuseManager::PoolSizeForTest() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tessik::xhttp
