#pragma once
// `HealthCheck`: tests a provider's proxies against the provider's own test URL and the extra
// URLs that groups register on it, once on demand and periodically. Results are not kept here:
// each proxy records its own delay history per URL, which groups read to choose a member.
//
// Thread-safe: the provider replaces the list, groups register URLs and touch, the periodic
// loop and on-demand callers run checks; runs are one at a time and coalesce for one second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "common/singledo/singledo.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace tessik::provider {

// At most this many URL tests run at once within one run, over all URLs together.
inline constexpr size_t kHealthCheckConcurrency = 10;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  struct extraOption {
    utils::IntRanges<uint16_t> expectedStatus;
    std::set<std::string> filters;  // name patterns; a proxy matching any of them is tested
  };

  // Use NewHealthCheck.
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url,
              std::chrono::milliseconds timeout, std::chrono::seconds interval, bool lazy,
              utils::IntRanges<uint16_t> expectedStatus);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // The periodic loop: one check at once, then one per interval (skipped while lazy and not
  // touched within the interval); ends when the health check is closed.
  Task<void> process();
  // One run over every URL, or joins the run under way; returns at once when a run ended less
  // than a second ago or when there is nothing to test.
  Task<void> check();
  // Marks the provider as used now.
  void touch();
  // Adds an extra test URL with its accepted statuses and name filter (patterns separated by
  // grave accents); the first registration on a provider without an interval sets it.
  void registerHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                               std::string filter, uint32_t intervalSeconds);
  // Replaces the proxies that runs test.
  void setProxies(std::vector<constant::ProxyPtr> proxies);
  // Ends the loop and aborts the URL tests under way.
  void close();

  const std::string& url() const { return url_; }
  const utils::IntRanges<uint16_t>& expectedStatus() const { return expectedStatus_; }
  std::chrono::seconds interval() const;
  bool lazy() const { return lazy_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // The extra URLs and their options, as registered so far.
  std::map<std::string, extraOption> extra() const;

 private:
  Task<Result<bool>> run();

  context::ContextPtr ctx_;  // set once by the constructor
  context::CancelFunc cancel_;
  const std::string url_;
  const bool lazy_;
  const utils::IntRanges<uint16_t> expectedStatus_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;  // guards proxies_, interval_ and extra_; never held across a wait
  std::vector<constant::ProxyPtr> proxies_;
  std::chrono::seconds interval_;
  std::map<std::string, extraOption> extra_;
  // Steady time of the last touch in nanoseconds since the clock's epoch; 0: never touched.
  std::atomic<int64_t> lastTouch_{0};
  singledo::Single<bool> singleDo_{std::chrono::seconds(1)};
};

// `timeoutMs` 0 reads as 5000; with an empty url the interval is 0 and no status ranges apply.
std::shared_ptr<HealthCheck> NewHealthCheck(std::vector<constant::ProxyPtr> proxies,
                                            std::string url, uint32_t timeoutMs,
                                            uint32_t intervalSeconds, bool lazy,
                                            utils::IntRanges<uint16_t> expectedStatus);

}  // namespace tessik::provider
