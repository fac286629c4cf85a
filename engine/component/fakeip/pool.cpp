#include "component/fakeip/pool.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <unordered_map>

#include "common/lru/lru_cache.h"
#include "component/fakeip/cachefile_bucket.h"

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace tessik::fakeip {

// The allocation position of the live pools over one persistent bucket.
struct LivePosition {
  // Guards every field.
  std::mutex mu;
  int pools = 0;
  bool set = false;
  net::IpAddr first, last;
  net::IpAddr offset;
  bool cycle = false;
};

namespace {

constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
constexpr std::string_view kCycleKey = "key-cycle-fake-ip";

int Width(const net::IpAddr& ip) {
  return ip.Is4() ? 4 : 16;
}

// `ip` plus `delta` within its family, or none when the step leaves the family's range.
std::optional<net::IpAddr> Step(const net::IpAddr& ip, int64_t delta) {
  std::array<uint8_t, 16> b{};
  auto bytes = ip.Bytes();
  std::copy(bytes.begin(), bytes.end(), b.begin());
  int n = int(bytes.size());
  uint64_t carry = delta >= 0 ? uint64_t(delta) : uint64_t(-delta);
  for (int i = n - 1; i >= 0 && carry != 0; --i) {
    if (delta >= 0) {
      uint64_t v = uint64_t(b[size_t(i)]) + (carry & 0xFF);
      b[size_t(i)] = uint8_t(v);
      carry = (carry >> 8) + (v >> 8);
    } else {
      int64_t v = int64_t(b[size_t(i)]) - int64_t(carry & 0xFF);
      carry >>= 8;
      if (v < 0) {
        v += 256;
        carry += 1;
      }
      b[size_t(i)] = uint8_t(v);
    }
  }
  if (carry != 0) return std::nullopt;
  return net::IpAddr::FromBytes(std::span(b).first(size_t(n)));
}

bool Less(const net::IpAddr& a, const net::IpAddr& b) {
  auto x = a.Bytes(), y = b.Bytes();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// The address as the pool's family sees it.
net::IpAddr Normalize(const net::IpAddr& ip) {
  return ip.Unmap().WithZone({});
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

// The addresses of one pool differ in their last bytes only, and every miss hashes one several
// times under the pool's lock: the two halves are mixed as whole words instead of the general
// hash's byte at a time. Agrees with IpAddr's equality (bytes, family and zone).
struct PoolAddrHash {
  size_t operator()(const net::IpAddr& ip) const noexcept {
    const auto& b = ip.As16Array();
    uint64_t hi, lo;
    std::memcpy(&hi, b.data(), sizeof hi);
    std::memcpy(&lo, b.data() + 8, sizeof lo);
    uint64_t h = hi * 0x9E3779B97F4A7C15ull ^ (lo + (ip.Is4() ? 4 : ip.Is6() ? 6 : 0));
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    if (!ip.Zone().empty()) h ^= std::hash<std::string>{}(ip.Zone());
    return size_t(h);
  }
};

class memoryStore final : public store {
 public:
  explicit memoryStore(int size) : cacheIP_(lru::WithSize(size)), cacheHost_(lru::WithSize(size)) {}

  void CloneTo(store& other) override {
    if (auto* m = dynamic_cast<memoryStore*>(&other)) {
      cacheIP_.CloneTo(m->cacheIP_);
      cacheHost_.CloneTo(m->cacheHost_);
    }
  }
  void DelByIP(const net::IpAddr& ip) override {
    // Once the range has been handed out in full, every new name passes here, mostly for an
    // address its cache forgot long ago: that costs one look-up, not two.
    auto [host, found] = cacheHost_.Get(ip);
    if (!found) return;
    cacheIP_.Delete(host);
    cacheHost_.Delete(ip);
  }
  bool Exist(const net::IpAddr& ip) override { return cacheHost_.Exist(ip); }
  Status FlushFakeIP() override {
    cacheIP_.Clear();
    cacheHost_.Clear();
    return {};
  }
  std::optional<net::IpAddr> GetByHost(const std::string& host) override {
    auto [ip, found] = cacheIP_.Get(host);
    if (!found) return std::nullopt;
    // Both directions count as recently used; the name itself is not wanted here.
    cacheHost_.Touch(ip);
    return ip;
  }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override {
    auto [host, found] = cacheHost_.Get(ip);
    if (!found) return std::nullopt;
    cacheIP_.Touch(host);
    return host;
  }
  void PutByHost(std::string host, const net::IpAddr& ip) override {
    cacheIP_.Set(std::move(host), ip);
  }
  void PutByIP(const net::IpAddr& ip, std::string_view host) override {
    cacheHost_.Set(ip, std::string(host));
  }
  bool Persistent() const override { return false; }
  void Sync() override {}

 private:
  // Every use runs under the pool's lock (see `Pool::mux_`), so the caches take none of
  // their own.
  lru::LruCache<std::string, net::IpAddr, std::hash<std::string>, lru::NoLock> cacheIP_;
  // A fake-IP answer only marks its entry here as recently used (`Touch`), so the name is held
  // as a plain string: a new address costs no shared block of its own.
  lru::LruCache<net::IpAddr, std::string, PoolAddrHash, lru::NoLock> cacheHost_;
};

class cachefileStore final : public store {
 public:
  explicit cachefileStore(std::shared_ptr<FakeIpPersistence> cache) : cache_(std::move(cache)) {}

  void CloneTo(store&) override {}  // every pool of a family shares the one bucket
  void DelByIP(const net::IpAddr& ip) override { cache_->DelByIP(ip); }
  bool Exist(const net::IpAddr& ip) override { return cache_->GetByIP(ip).has_value(); }
  Status FlushFakeIP() override { return cache_->FlushFakeIP(); }
  std::optional<net::IpAddr> GetByHost(const std::string& host) override {
    return cache_->GetByHost(host);
  }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override { return cache_->GetByIP(ip); }
  void PutByHost(std::string host, const net::IpAddr& ip) override {
    cache_->PutByHost(host, ip);
  }
  void PutByIP(const net::IpAddr& ip, std::string_view host) override { cache_->PutByIP(ip, host); }
  bool Persistent() const override { return true; }
  void Sync() override { cache_->Sync(); }

 private:
  std::shared_ptr<FakeIpPersistence> cache_;
};

class MemoryPersistence final : public FakeIpPersistence {
 public:
  std::optional<net::IpAddr> GetByHost(std::string_view host) override {
    std::lock_guard lock(mu_);
    auto it = byHost_.find(std::string(host));
    if (it == byHost_.end()) return std::nullopt;
    return it->second;
  }
  void PutByHost(std::string_view host, const net::IpAddr& ip) override {
    std::lock_guard lock(mu_);
    byHost_[std::string(host)] = ip;
  }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override {
    std::lock_guard lock(mu_);
    auto it = byIP_.find(ip);
    if (it == byIP_.end()) return std::nullopt;
    return it->second;
  }
  void PutByIP(const net::IpAddr& ip, std::string_view host) override {
    std::lock_guard lock(mu_);
    byIP_[ip] = std::string(host);
  }
  void DelByIP(const net::IpAddr& ip) override {
    std::lock_guard lock(mu_);
    auto it = byIP_.find(ip);
    if (it == byIP_.end()) return;
    byHost_.erase(it->second);
    byIP_.erase(it);
  }
  Status FlushFakeIP() override {
    std::lock_guard lock(mu_);
    byHost_.clear();
    byIP_.clear();
    return {};
  }

 private:
  // Guards both maps; every operation holds it.
  std::mutex mu_;
  std::unordered_map<std::string, net::IpAddr> byHost_;
  std::unordered_map<net::IpAddr, std::string, net::IpAddrHash> byIP_;
};

struct Persistence {
  // Guards the provider and the buckets handed out.
  std::mutex mu;
  PersistenceProvider provider;
  std::shared_ptr<FakeIpPersistence> buckets[2];
  std::shared_ptr<LivePosition> live[2];
};

Persistence& persistence() {
  static Persistence* p = new Persistence();
  return *p;
}

std::pair<std::shared_ptr<FakeIpPersistence>, std::shared_ptr<LivePosition>> Bucket(bool ipv6) {
  auto& p = persistence();
  std::lock_guard lock(p.mu);
  int i = ipv6 ? 1 : 0;
  if (!p.buckets[i]) {
    p.buckets[i] = p.provider ? p.provider(ipv6) : ProcessCacheFileBucket(ipv6);
    p.live[i] = std::make_shared<LivePosition>();
  }
  return {p.buckets[i], p.live[i]};
}

}  // namespace

#if defined(__GLIBC__) && defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
static_assert(sizeof(pthread_mutex_t) <= 64);

SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage_), &attr);
  pthread_mutexattr_destroy(&attr);
}
SpinningMutex::~SpinningMutex() {
  pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_));
}
void SpinningMutex::lock() {
  pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_));
}
bool SpinningMutex::try_lock() {
  return pthread_mutex_trylock(reinterpret_cast<pthread_mutex_t*>(storage_)) == 0;
}
void SpinningMutex::unlock() {
  pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_));
}
#else
static_assert(sizeof(std::mutex) <= 64);

SpinningMutex::SpinningMutex() {
  new (storage_) std::mutex();
}
SpinningMutex::~SpinningMutex() {
  std::launder(reinterpret_cast<std::mutex*>(storage_))->~mutex();
}
void SpinningMutex::lock() {
  std::launder(reinterpret_cast<std::mutex*>(storage_))->lock();
}
bool SpinningMutex::try_lock() {
  return std::launder(reinterpret_cast<std::mutex*>(storage_))->try_lock();
}
void SpinningMutex::unlock() {
  std::launder(reinterpret_cast<std::mutex*>(storage_))->unlock();
}
#endif

bool IpNet::IsValid() const {
  return addr.IsValid() && bits >= 0 && bits <= (addr.Is4() ? 32 : 128);
}

bool IpNet::Contains(const net::IpAddr& ip) const {
  if (!IsValid()) return false;
  net::IpAddr v = Normalize(ip);
  if (v.Is4() != addr.Is4() || !v.IsValid()) return false;
  auto a = addr.Bytes(), b = v.Bytes();
  int full = bits / 8;
  if (!std::equal(a.begin(), a.begin() + full, b.begin())) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xFF << (8 - rest));
  return (a[size_t(full)] & mask) == (b[size_t(full)] & mask);
}

std::string IpNet::String() const {
  return IsValid() ? fmt::format("{}/{}", addr.String(), bits) : "invalid IPNet";
}

Result<IpNet> IpNet::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("invalid prefix: {}", text));
  auto ip = net::IpAddr::Parse(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (!ip || !ip->Zone().empty() || ec != std::errc() || end != len.data() + len.size() ||
      len.empty()) {
    return Fail(Errorf("invalid prefix: {}", text));
  }
  IpNet n{*ip, bits};
  if (!n.IsValid()) return Fail(Errorf("invalid prefix: {}", text));
  return n;
}

std::shared_ptr<FakeIpPersistence> NewMemoryPersistence() {
  return std::make_shared<MemoryPersistence>();
}

void SetPersistenceProvider(PersistenceProvider provider) {
  auto& p = persistence();
  std::lock_guard lock(p.mu);
  p.provider = std::move(provider);
  for (int i = 0; i < 2; ++i) {
    p.buckets[i].reset();
    p.live[i].reset();
  }
}

Result<std::unique_ptr<Pool>> Pool::New(const IpNet& ipnet, int size, bool persist) {
  static const Error& kInvalid = *new Error(Error::Sentinel("ipnet don't have valid ip"));
  if (!ipnet.IsValid()) return Fail(kInvalid);
  // Mask to the network address.
  std::array<uint8_t, 16> b{};
  auto bytes = ipnet.addr.Bytes();
  std::copy(bytes.begin(), bytes.end(), b.begin());
  const int width = Width(ipnet.addr);
  std::array<uint8_t, 16> lastBytes = b;
  for (int i = 0; i < width; ++i) {
    int keep = std::clamp(ipnet.bits - i * 8, 0, 8);
    uint8_t mask = keep == 0 ? 0 : uint8_t(0xFF << (8 - keep));
    b[size_t(i)] &= mask;
    lastBytes[size_t(i)] = uint8_t(b[size_t(i)] | uint8_t(~mask));
  }
  auto network = net::IpAddr::FromBytes(std::span(b).first(size_t(width)));
  auto last = net::IpAddr::FromBytes(std::span(lastBytes).first(size_t(width)));
  auto gateway = Step(network, 1);
  auto first = Step(network, 4);
  if (!gateway || !first || !Less(*first, last)) return Fail(kInvalid);

  std::unique_ptr<Pool> pool(new Pool());
  pool->gateway_ = *gateway;
  pool->first_ = *first;
  pool->last_ = last;
  pool->offset_ = *Step(*first, -1);
  pool->ipnet_ = ipnet;
  if (!persist) {
    pool->store_ = std::make_unique<memoryStore>(size);
    return pool;
  }
  auto [bucket, live] = Bucket(width == 16);
  pool->store_ = std::make_unique<cachefileStore>(std::move(bucket));
  pool->live_ = std::move(live);
  bool adopted = false;
  {
    // A pool that replaces a live one over the same range (a re-applied configuration)
    // continues from its position: the saved state is only written at shutdown, so reading it
    // now would rewind the allocation or flush the live assignments.
    std::lock_guard lock(pool->live_->mu);
    auto& l = *pool->live_;
    if (l.pools > 0 && l.set && l.first == pool->first_ && l.last == pool->last_) {
      pool->offset_ = l.offset;
      pool->cycle_ = l.cycle;
      adopted = true;
    }
    ++l.pools;
  }
  if (!adopted) pool->RestoreState();
  std::lock_guard lock(pool->mux_);
  pool->Publish();
  return pool;
}

net::IpAddr Pool::Lookup(std::string_view host) {
  std::string name = Lower(host);
  std::lock_guard lock(mux_);
  if (auto ip = store_->GetByHost(name)) return *ip;
  net::IpAddr ip = Next(name);
  store_->PutByHost(std::move(name), ip);
  return ip;
}

Pool::~Pool() {
  if (!live_) return;
  std::lock_guard lock(live_->mu);
  if (--live_->pools == 0) live_->set = false;
}

void Pool::Publish() {
  if (!live_) return;
  std::lock_guard lock(live_->mu);
  live_->first = first_;
  live_->last = last_;
  live_->offset = offset_;
  live_->cycle = cycle_;
  live_->set = true;
}

net::IpAddr Pool::Next(std::string_view host) {
  auto next = Step(offset_, 1);
  offset_ = next ? *next : first_;
  if (!Less(offset_, last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  Publish();
  return offset_;
}

std::optional<std::string> Pool::LookBack(const net::IpAddr& ip) {
  std::lock_guard lock(mux_);
  return store_->GetByIP(Normalize(ip));
}

bool Pool::Exist(const net::IpAddr& ip) {
  std::lock_guard lock(mux_);
  return store_->Exist(Normalize(ip));
}

void Pool::CloneFrom(Pool& other) {
  if (&other == this) return;
  // Lock order: the older pool (source) first, as the configuration code patches new from old.
  std::scoped_lock lock(other.mux_, mux_);
  other.store_->CloneTo(*store_);
  // The copied names keep their addresses only if allocation goes on where the other pool
  // stopped; restarting at `first` would hand the oldest names' addresses to new names.
  if (other.first_ == first_ && other.last_ == last_) {
    offset_ = other.offset_;
    cycle_ = other.cycle_;
    Publish();
  }
}

Status Pool::FlushFakeIP() {
  std::lock_guard lock(mux_);
  if (auto st = store_->FlushFakeIP(); !st) return st;
  cycle_ = false;
  offset_ = *Step(first_, -1);
  Publish();
  return {};
}

void Pool::StoreState() {
  std::lock_guard lock(mux_);
  if (!store_->Persistent()) return;
  store_->PutByHost(std::string(kOffsetKey), offset_);
  if (cycle_) store_->PutByHost(std::string(kCycleKey), offset_);
  // The engine exits right after saving its state: the bucket must have it on disk.
  store_->Sync();
}

void Pool::RestoreState() {
  if (!store_->Persistent()) return;
  std::lock_guard lock(mux_);
  if (store_->GetByHost(std::string(kCycleKey))) cycle_ = true;
  if (auto saved = store_->GetByHost(std::string(kOffsetKey))) {
    if (ipnet_.Contains(*saved) && Width(*saved) == Width(first_)) {
      offset_ = *saved;
    } else {
      // The bucket belongs to another range.
      if (store_->FlushFakeIP()) {
        cycle_ = false;
        offset_ = *Step(first_, -1);
      }
    }
    return;
  }
  if (store_->Exist(first_)) {
    // Assignments without a saved position cannot be continued safely.
    if (store_->FlushFakeIP()) {
      cycle_ = false;
      offset_ = *Step(first_, -1);
    }
  }
}

}  // namespace tessik::fakeip
