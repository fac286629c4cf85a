#pragma once
// The answer cache of one resolver instance: upstream answers under the text form of their
// question, kept past their shortest TTL (the resolver serves an expired answer with TTL 1
// while it fetches a fresh one). Stored values are private copies without OPT records, and
// every read hands out a copy. Expiry times are kept in whole seconds. Thread-safe: both
// kinds of cache lock themselves for each operation.

#include <chrono>
#include <cstdint>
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
  // (copy of the stored message, expiry, found); expired entries are returned too.
  virtual std::tuple<dnsmsg::Msg, WallClock::time_point, bool> GetWithExpire(
      const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, dnsmsg::Msg msg,
                             WallClock::time_point expire) = 0;
  virtual void Clear() = 0;
};

// "arc" (exactly) gives the adaptive replacement cache; any other text the LRU cache that
// keeps stale entries. `maxSize` 0 means 4096 entries.
std::shared_ptr<dnsCache> newCache(const std::string& algorithm, int maxSize);

struct CachedMsg {
  dnsmsg::Msg msg;
  WallClock::time_point expire;
};
// A copy of the answer stored for the question, with its expiry.
std::optional<CachedMsg> getMsgFromCache(dnsCache& cache, const dnsmsg::Question& question);
// The same under a key already made with `question.String()` (one key per query).
std::optional<CachedMsg> getMsgFromCache(dnsCache& cache, const std::string& key);
// Stores a copy of `msg` (OPT records removed) for its shortest TTL, or 5 seconds for a server
// failure; stores nothing for a lifetime of 0 or an "_acme-challenge." TXT question.
void putMsgToCache(dnsCache& cache, const dnsmsg::Question& question, const dnsmsg::Msg& msg,
                   WallClock::time_point now);
// The same under a key already made with `question.String()`.
void putMsgToCache(dnsCache& cache, const dnsmsg::Question& question, const std::string& key,
                   const dnsmsg::Msg& msg, WallClock::time_point now);
// Rewrites the TTLs of a cache hit for serving at `now`: all 1 when the entry has expired
// (returns true: the caller refreshes it), else counted down to the whole seconds left.
bool prepareCachedMsg(CachedMsg& cached, WallClock::time_point now);

// The smallest TTL (unsigned); 0 for no records.
uint32_t minimalTTL(const std::vector<const dnsmsg::RR*>& records);
// Shifts the TTLs so the smallest shows `remaining`; none falls below 1 or rises above its
// stored value.
void updateTTL(std::vector<dnsmsg::RR>& records, uint32_t remaining);
// Every record of the answer, authority and additional sections gets `ttl` (OPT included).
void setMsgTTL(dnsmsg::Msg& msg, uint32_t ttl);
// `updateTTL` on each section with its own smallest TTL.
void updateMsgTTL(dnsmsg::Msg& msg, uint32_t remaining);
// Class IN and type A, AAAA or CNAME.
bool isIPRequest(const dnsmsg::Question& question);

}  // namespace tessik::dns
