#pragma once
// The answer cache of one resolver instance: upstream answers under their question, kept
// past their shortest TTL (the resolver serves an expired answer with TTL 1 while it fetches
// a fresh one). Values are private copies without OPT records. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dns/msg/msg.h"

namespace tessik::dns {

using WallClock = std::chrono::system_clock;
using NowFunc = std::function<WallClock::time_point()>;

class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual std::tuple<dnsmsg::Msg, WallClock::time_point, bool> GetWithExpire(
      const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, dnsmsg::Msg msg,
                             WallClock::time_point expire) = 0;
  virtual void Clear() = 0;
};

// "arc" gives the adaptive replacement cache, anything else the LRU cache (stale entries
// kept); `maxSize` 0 means 4096 entries.
std::shared_ptr<dnsCache> newCache(const std::string& algorithm, int maxSize);

struct CachedMsg {
  dnsmsg::Msg msg;
  WallClock::time_point expire;
};
std::optional<CachedMsg> getMsgFromCache(dnsCache& cache, const dnsmsg::Question& question);
void putMsgToCache(dnsCache& cache, const dnsmsg::Question& question, const dnsmsg::Msg& msg,
                   WallClock::time_point now);

uint32_t minimalTTL(const std::vector<const dnsmsg::RR*>& records);
void updateTTL(std::vector<dnsmsg::RR>& records, uint32_t remaining);
void setMsgTTL(dnsmsg::Msg& msg, uint32_t ttl);
void updateMsgTTL(dnsmsg::Msg& msg, uint32_t remaining);
bool isIPRequest(const dnsmsg::Question& question);

}  // namespace tessik::dns
