#include "dns/answer_cache.h"

#include <algorithm>

#include "common/arc/arc.h"
#include "common/lru/lru_cache.h"
#include "log/log.h"

namespace tessik::dns {

namespace {

// Messages are stored behind shared pointers: the inner cache's one lock is then held for a
// pointer copy while the caller's own copy of the message is made outside it (every worker
// answering the same popular name from the cache would otherwise queue on that lock).
using Stored = std::shared_ptr<const dnsmsg::Msg>;

template <typename Inner>
class CacheOf final : public dnsCache {
 public:
  template <typename... Options>
  explicit CacheOf(Options&&... options) : inner_(std::forward<Options>(options)...) {}

  std::tuple<dnsmsg::Msg, WallClock::time_point, bool> GetWithExpire(
      const std::string& key) override {
    auto [stored, expire, found] = inner_.GetWithExpire(key);
    if (!found || stored == nullptr) return {dnsmsg::Msg{}, expire, found};
    return {*stored, expire, true};
  }
  void SetWithExpire(const std::string& key, dnsmsg::Msg msg,
                     WallClock::time_point expire) override {
    inner_.SetWithExpire(key, std::make_shared<const dnsmsg::Msg>(std::move(msg)), expire);
  }
  void Clear() override { inner_.Clear(); }

 private:
  Inner inner_;
};

uint32_t minimalOf(const std::vector<dnsmsg::RR>& records) {
  if (records.empty()) return 0;
  uint32_t least = records.front().ttl;
  for (const auto& rr : records) least = std::min(least, rr.ttl);
  return least;
}

}  // namespace

std::shared_ptr<dnsCache> newCache(const std::string& algorithm, int maxSize) {
  int size = maxSize == 0 ? 4096 : maxSize;
  if (algorithm == "arc") {
    return std::make_shared<CacheOf<arc::ARC<std::string, Stored>>>(arc::WithSize(size));
  }
  return std::make_shared<CacheOf<lru::LruCache<std::string, Stored>>>(lru::WithSize(size),
                                                                       lru::WithStale(true));
}

std::optional<CachedMsg> getMsgFromCache(dnsCache& cache, const dnsmsg::Question& question) {
  return getMsgFromCache(cache, question.String());
}

std::optional<CachedMsg> getMsgFromCache(dnsCache& cache, const std::string& key) {
  auto [msg, expire, found] = cache.GetWithExpire(key);
  if (!found) return std::nullopt;
  return CachedMsg{std::move(msg), expire};
}

void putMsgToCache(dnsCache& cache, const dnsmsg::Question& question, const dnsmsg::Msg& msg,
                   WallClock::time_point now) {
  putMsgToCache(cache, question, question.String(), msg, now);
}

void putMsgToCache(dnsCache& cache, const dnsmsg::Question& question, const std::string& key,
                   const dnsmsg::Msg& msg, WallClock::time_point now) {
  if (question.qtype == dnsmsg::TypeTXT && question.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", question.name);
    return;
  }
  dnsmsg::Msg copy = msg;
  std::erase_if(copy.extra, [](const dnsmsg::RR& rr) { return rr.type == dnsmsg::TypeOPT; });
  uint32_t lifetime;
  if (copy.rcode == dnsmsg::RcodeServerFailure) {
    lifetime = 5;
  } else {
    std::vector<const dnsmsg::RR*> all;
    for (const auto* section : {&copy.answer, &copy.ns, &copy.extra}) {
      for (const auto& rr : *section) all.push_back(&rr);
    }
    lifetime = minimalTTL(all);
  }
  if (lifetime == 0) return;
  cache.SetWithExpire(key, std::move(copy), now + std::chrono::seconds(lifetime));
}

bool prepareCachedMsg(CachedMsg& cached, WallClock::time_point now) {
  if (cached.expire < now) {
    setMsgTTL(cached.msg, 1);
    return true;
  }
  auto left = std::chrono::duration_cast<std::chrono::seconds>(cached.expire - now).count();
  updateMsgTTL(cached.msg, uint32_t(left));
  return false;
}

uint32_t minimalTTL(const std::vector<const dnsmsg::RR*>& records) {
  if (records.empty()) return 0;
  uint32_t least = records.front()->ttl;
  for (const auto* rr : records) least = std::min(least, rr->ttl);
  return least;
}

void updateTTL(std::vector<dnsmsg::RR>& records, uint32_t remaining) {
  if (records.empty()) return;
  // Unsigned arithmetic with wrap-around: a remaining time above the smallest TTL gives a
  // "negative" delta that the upper clamp below turns into "keep the stored TTL".
  uint32_t delta = minimalOf(records) - remaining;
  for (auto& rr : records) {
    uint32_t t = rr.ttl;
    uint32_t updated = t - delta;
    if (updated == 0) updated = 1;
    if (updated > t) updated = t;
    rr.ttl = updated;
  }
}

void setMsgTTL(dnsmsg::Msg& msg, uint32_t ttl) {
  for (auto* section : {&msg.answer, &msg.ns, &msg.extra}) {
    for (auto& rr : *section) rr.ttl = ttl;
  }
}

void updateMsgTTL(dnsmsg::Msg& msg, uint32_t remaining) {
  updateTTL(msg.answer, remaining);
  updateTTL(msg.ns, remaining);
  updateTTL(msg.extra, remaining);
}

bool isIPRequest(const dnsmsg::Question& q) {
  return q.qclass == dnsmsg::ClassINET &&
         (q.qtype == dnsmsg::TypeA || q.qtype == dnsmsg::TypeAAAA || q.qtype == dnsmsg::TypeCNAME);
}

}  // namespace tessik::dns
