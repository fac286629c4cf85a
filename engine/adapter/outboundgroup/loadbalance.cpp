#include "adapter/outboundgroup/loadbalance.h"

#include <libpsl.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "adapter/outboundgroup/selector.h"
#include "common/lru/lru_cache.h"
#include "common/utils/global_id.h"
#include "common/utils/json.h"

namespace tessik::outboundgroup {

namespace {

// The newest of the list compiled into the library and the system's copy (the publicsuffix
// package), loaded once.
const psl_ctx_t* PublicSuffixes() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return ctx;
}

std::string LookUpRegistrableDomain(const std::string& host) {
  const psl_ctx_t* psl = PublicSuffixes();
  if (psl == nullptr) return {};
  const char* domain = psl_registrable_domain(psl, host.c_str());
  return domain != nullptr ? std::string(domain) : std::string();
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A suffix-list walk costs more than the rest of a pick together, and connections repeat their
// sites: each worker thread remembers the answers for the hosts it saw lately (no lock, and
// forgotten all at once when the table fills, so it stays small).
std::string RegistrableDomain(const std::string& host) {
  constexpr size_t kRemembered = 1024;
  thread_local std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> known;
  if (auto it = known.find(std::string_view(host)); it != known.end()) return it->second;
  std::string domain = LookUpRegistrableDomain(host);
  if (known.size() >= kRemembered) known.clear();
  known.emplace(host, domain);
  return domain;
}

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) * (static_cast<double>(int64_t{1} << 31) /
                                                           static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

std::string getKey(const constant::Metadata* metadata) {
  if (metadata == nullptr) return {};
  if (!metadata->Host.empty()) {
    if (net::IpAddr::Parse(metadata->Host)) return metadata->Host;
    if (auto domain = RegistrableDomain(metadata->Host); !domain.empty()) return domain;
  }
  if (metadata->DstIP.IsValid()) return metadata->DstIP.String();
  return {};
}

std::string getKeyWithSrcAndDst(const constant::Metadata* metadata) {
  std::string dst = getKey(metadata);
  std::string src =
      metadata != nullptr && metadata->SrcIP.IsValid() ? metadata->SrcIP.String() : std::string();
  return src + dst;
}

strategyFn strategyConsistentHashing(std::string url) {
  constexpr int kMaxRetry = 5;
  return [url = std::move(url)](const ProxyList& proxies, const constant::Metadata* metadata,
                                bool) -> constant::ProxyPtr {
    uint64_t key = utils::MapHash(getKey(metadata));
    const auto buckets = static_cast<int32_t>(proxies.size());
    for (int i = 0; i < kMaxRetry; ++i, ++key) {
      const auto& proxy = proxies[static_cast<size_t>(jumpHash(key, buckets))];
      if (proxy->AliveForTestUrl(url)) return proxy;
    }
    for (const auto& proxy : proxies) {
      if (proxy->AliveForTestUrl(url)) return proxy;
    }
    return proxies.front();
  };
}

strategyFn strategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;  // guards idx; held for the whole pick
    int64_t idx = 0;
  };
  auto state = std::make_shared<State>();
  return [url = std::move(url), state](const ProxyList& proxies, const constant::Metadata*,
                                       bool touch) -> constant::ProxyPtr {
    std::lock_guard lock(state->mu);
    const auto n = static_cast<int64_t>(proxies.size());
    for (int64_t i = 0; i < n; ++i) {
      const int64_t at = (state->idx + i) % n;
      const auto& proxy = proxies[static_cast<size_t>(at)];
      if (proxy->AliveForTestUrl(url)) {
        if (touch) state->idx = (state->idx + i + 1) % n;
        return proxy;
      }
    }
    if (touch) state->idx = state->idx % n;
    return proxies.front();
  };
}

strategyFn strategyStickySessions(std::string url,
                                  std::function<std::chrono::system_clock::time_point()> now) {
  constexpr int kMaxRetry = 4;
  using Cache = lru::LruCache<uint64_t, int>;
  auto cache = std::make_shared<Cache>(lru::WithSize(1000), lru::WithAge(600), lru::WithClock(now));
  return [url = std::move(url), cache, now = std::move(now)](const ProxyList& proxies,
                                                             const constant::Metadata* metadata,
                                                             bool) -> constant::ProxyPtr {
    const uint64_t key = utils::MapHash(getKeyWithSrcAndDst(metadata));
    const auto buckets = static_cast<int32_t>(proxies.size());
    auto [stored, found] = cache->Get(key);
    int index = stored;
    if (!found || index >= buckets || index < 0) {
      index = jumpHash(key + static_cast<uint64_t>(UnixNanos(now())), buckets);
    }
    const int start = index;
    for (int i = 0; i < kMaxRetry; ++i) {
      const auto& proxy = proxies[static_cast<size_t>(index)];
      if (proxy->AliveForTestUrl(url)) {
        if (!found || index != start) cache->Set(key, index);
        return proxy;
      }
      index = jumpHash(key + static_cast<uint64_t>(UnixNanos(now())), buckets);
    }
    cache->Set(key, 0);
    return proxies.front();
  };
}

LoadBalance::LoadBalance(GroupBaseParts parts, const GroupCommonOption& option, strategyFn strategy)
    : GroupBase(std::move(parts)),
      disableUDP_(option.DisableUDP),
      strategy_(std::move(strategy)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

constant::ProxyPtr LoadBalance::pick(const constant::Metadata* metadata, bool touch) const {
  auto members = GetProxies(touch);
  return strategy_(*members, metadata, touch);
}

std::string LoadBalance::Now() {
  return pick(nullptr, false)->Name();
}

constant::ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  return pick(&metadata, touch);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  return pick(&metadata, false)->IsL3Protocol(metadata);
}

Task<Result<std::unique_ptr<constant::Conn>>> LoadBalance::DialContext(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  auto group = std::static_pointer_cast<LoadBalance>(shared_from_this());
  Action action = [group]() { return group->healthCheck(); };
  auto member = pick(metadata.get(), true);
  co_return co_await DialThrough(std::move(member), std::move(ctx), std::move(metadata),
                                 std::move(action));
}

Task<Result<std::unique_ptr<constant::PacketConn>>> LoadBalance::ListenPacketContext(
    context::ContextPtr ctx, constant::MetadataPtr metadata) {
  auto member = pick(metadata.get(), true);
  co_return co_await ListenThrough(std::move(member), std::move(ctx), std::move(metadata), {});
}

Result<constant::JSONFields> LoadBalance::MarshalFields() const {
  constant::JSONFields fields;
  BaseFields(fields);
  fields.push_back({"expectedStatus", utils::QuoteJSON(expectedStatus_)});
  fields.push_back({"testUrl", utils::QuoteJSON(testUrl_)});
  fields.push_back({"type", R"("LoadBalance")"});
  return fields;
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    ProviderList providers,
                                                    const std::string& strategy) {
  strategyFn fn;
  if (strategy == "consistent-hashing") {
    fn = strategyConsistentHashing(option.URL);
  } else if (strategy == "round-robin") {
    fn = strategyRoundRobin(option.URL);
  } else if (strategy == "sticky-sessions") {
    fn = strategyStickySessions(option.URL);
  } else {
    return Fail(Errorf("unsupported strategy: {}", strategy));
  }
  auto parts =
      NewGroupBase(BaseOptionOf(option, constant::AdapterType::LoadBalance, std::move(providers)));
  if (!parts) return Fail(parts.error());
  return std::make_shared<LoadBalance>(std::move(*parts), option, std::move(fn));
}

}  // namespace tessik::outboundgroup
