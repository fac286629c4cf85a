#pragma once
// XHTTP connection reuse: with "reuse-settings", a `ReuseManager` keeps a pool of HTTP
// transports and hands out shares of them, so that many proxied connections travel as
// concurrent requests over a few HTTP connections. Limits on concurrency, pool size, reuse
// count, request count and age retire transports over time; nothing runs in the background:
// the pool is cleaned up at each hand-out and when a share comes back.
//
// Threads: every operation may run on any thread; shares are given back without the pool's
// lock.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/httpclient/transport.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/xhttp.h"

namespace tessik::xhttp {

struct ReuseManagerRanges {
  Range MaxConcurrency, MaxConnections;
};
struct ReuseEntryRanges {
  Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
};
// Every range "0" when its text is empty; an absent record gives all-zero ranges.
Result<ReuseManagerRanges> ResolveManagerConfig(const std::optional<ReuseConfig>& config);
Result<ReuseEntryRanges> ResolveEntryConfig(const std::optional<ReuseConfig>& config);

class ReuseManager : public std::enable_shared_from_this<ReuseManager> {
 public:
  using Clock = std::chrono::steady_clock;

  // None (and no error) when `config` is absent.
  static Result<std::shared_ptr<ReuseManager>> New(const std::optional<ReuseConfig>& config,
                                                   TransportMaker maker);
  // A share of a pooled transport (made when none may be shared); closing the share gives it
  // back and never closes the pooled transport directly.
  std::shared_ptr<httpclient::RoundTripper> GetTransport();
  // Closes every pooled transport; shares still held find their entry closed.
  Status Close();

  // The current time, for tests of the age limit.
  void SetClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // Transports in the pool (closed ones not yet dropped included).
  size_t PoolSizeForTest();

  struct Entry;

 private:
  ReuseManager() = default;
  std::shared_ptr<Entry> PickLocked();
  void CleanUpLocked(Clock::time_point now);

  int32_t maxConcurrency_ = 0;
  int32_t maxConnections_ = 0;
  ReuseEntryRanges ranges_;
  TransportMaker maker_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::mutex mu_;  // guards entries_ and the making of entries
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tessik::xhttp
