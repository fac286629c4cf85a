#include "component/fakeip/pool.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>
#include <unordered_map>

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

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (IsUpper(c)) c = char(c + 32);
  }
  return out;
}

// The addresses of one pool differ in their last bytes only, and a miss hashes one or two under
// the pool's lock: the two halves are mixed as whole words instead of the general hash's byte
// at a time. Agrees with IpAddr's equality (bytes, family and zone).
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

// The assignments of a memory store, each held once: a record keeps a name with its address,
// two open-addressing tables find it by either, and one order of use runs through the
// records. Both directions of an assignment are made, used and forgotten together, so one
// record and one order do what two caches kept in step did, and a new name reuses the record
// of the one it pushes out: under the pool's lock a miss then costs no allocation of a node
// and few cache lines (a chained table's nodes, each its own allocation, lie cold by the time
// the oldest is dropped).
class Assignments {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Record {
    std::string host;
    net::IpAddr ip;
    size_t hostHash = 0;
    size_t ipHash = 0;
    uint32_t older = kNone;  // also the next free record once dropped
    uint32_t newer = kNone;
  };

  // `limit` <= 0: no limit.
  explicit Assignments(int limit) : limit_(limit > 0 ? size_t(limit) : 0) {}

  const Record& At(uint32_t i) const { return records_[i]; }
  uint32_t FindHost(std::string_view host) const {
    return Find(hosts_, HashHost(host), [&](uint32_t i) { return records_[i].host == host; });
  }
  uint32_t FindIP(const net::IpAddr& ip) const {
    return Find(ips_, PoolAddrHash{}(ip), [&](uint32_t i) { return records_[i].ip == ip; });
  }
  // Makes the record the most recently used.
  void Touch(uint32_t i) {
    if (i == newest_) return;
    Unlink(i);
    LinkNewest(i);
  }
  void Remove(uint32_t i) {
    Unlink(i);
    Erase(hosts_, records_[i].hostHash, i);
    Erase(ips_, records_[i].ipHash, i);
    records_[i].older = free_;
    free_ = i;
    --count_;
  }
  // The name gets the address as the most recently used record; whatever held either goes
  // first, then, at the limit, the least recently used record.
  void Add(std::string host, const net::IpAddr& ip) {
    if (uint32_t i = FindHost(host); i != kNone) Remove(i);
    if (uint32_t i = FindIP(ip); i != kNone) Remove(i);
    if (limit_ > 0 && count_ >= limit_ && oldest_ != kNone) Remove(oldest_);
    Append(std::move(host), ip);
  }
  void Clear() {
    records_.clear();
    hosts_.clear();
    ips_.clear();
    count_ = 0;
    free_ = oldest_ = newest_ = kNone;
  }
  // Replaces the other's records with copies of these in their order of use; its limit is not
  // applied to them (it holds from its next new name on).
  void CopyTo(Assignments& other) const {
    other.Clear();
    for (uint32_t i = oldest_; i != kNone; i = records_[i].newer) {
      other.Append(records_[i].host, records_[i].ip);
    }
  }

 private:
  struct Slot {
    uint32_t index = kNone;
    uint32_t tag = 0;  // the low bits of the hash: the home slot, and most mismatches
  };
  using Table = std::vector<Slot>;

  static size_t HashHost(std::string_view host) { return std::hash<std::string_view>{}(host); }

  template <typename Equal>
  static uint32_t Find(const Table& table, size_t hash, Equal equal) {
    if (table.empty()) return kNone;
    const size_t mask = table.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = table[at];
      if (slot.index == kNone) return kNone;
      if (slot.tag == uint32_t(hash) && equal(slot.index)) return slot.index;
    }
  }
  static void Insert(Table& table, size_t hash, uint32_t index) {
    const size_t mask = table.size() - 1;
    size_t at = hash & mask;
    while (table[at].index != kNone) at = (at + 1) & mask;
    table[at] = {index, uint32_t(hash)};
  }
  // Backward-shift deletion: the slots after the hole that may move into it do, so that no
  // search stops early and no tombstone is left.
  static void Erase(Table& table, size_t hash, uint32_t index) {
    const size_t mask = table.size() - 1;
    size_t hole = hash & mask;
    while (table[hole].index != index) hole = (hole + 1) & mask;
    for (size_t next = (hole + 1) & mask; table[next].index != kNone; next = (next + 1) & mask) {
      const size_t home = table[next].tag & mask;
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        table[hole] = table[next];
        hole = next;
      }
    }
    table[hole] = Slot{};
  }

  // Keeps the tables at most half full.
  void Reserve(size_t count) {
    if (count * 2 <= hosts_.size()) return;
    size_t size = std::max<size_t>(hosts_.size() * 2, 16);
    while (count * 2 > size) size *= 2;
    hosts_.assign(size, Slot{});
    ips_.assign(size, Slot{});
    for (uint32_t i = oldest_; i != kNone; i = records_[i].newer) {
      Insert(hosts_, records_[i].hostHash, i);
      Insert(ips_, records_[i].ipHash, i);
    }
  }

  void Append(std::string host, const net::IpAddr& ip) {
    Reserve(count_ + 1);
    uint32_t i;
    if (free_ != kNone) {
      i = free_;
      free_ = records_[i].older;
    } else {
      i = uint32_t(records_.size());
      records_.emplace_back();
    }
    Record& r = records_[i];
    r.host = std::move(host);
    r.ip = ip;
    r.hostHash = HashHost(r.host);
    r.ipHash = PoolAddrHash{}(ip);
    Insert(hosts_, r.hostHash, i);
    Insert(ips_, r.ipHash, i);
    LinkNewest(i);
    ++count_;
  }

  void Unlink(uint32_t i) {
    Record& r = records_[i];
    (r.older != kNone ? records_[r.older].newer : oldest_) = r.newer;
    (r.newer != kNone ? records_[r.newer].older : newest_) = r.older;
    r.older = r.newer = kNone;
  }
  void LinkNewest(uint32_t i) {
    records_[i].older = newest_;
    records_[i].newer = kNone;
    (newest_ != kNone ? records_[newest_].newer : oldest_) = i;
    newest_ = i;
  }

  size_t limit_;
  std::vector<Record> records_;  // live ones and dropped ones waiting for reuse
  Table hosts_;
  Table ips_;
  size_t count_ = 0;
  uint32_t free_ = kNone;
  uint32_t oldest_ = kNone;
  uint32_t newest_ = kNone;
};

class memoryStore final : public store {
 public:
  explicit memoryStore(int size) : assignments_(size) {}

  void CloneTo(store& other) override {
    if (auto* m = dynamic_cast<memoryStore*>(&other)) assignments_.CopyTo(m->assignments_);
  }
  void DelByIP(const net::IpAddr& ip) override {
    if (uint32_t i = assignments_.FindIP(ip); i != Assignments::kNone) assignments_.Remove(i);
  }
  bool Exist(const net::IpAddr& ip) override {
    return assignments_.FindIP(ip) != Assignments::kNone;
  }
  Status FlushFakeIP() override {
    assignments_.Clear();
    return {};
  }
  std::optional<net::IpAddr> GetByHost(std::string_view host) override {
    uint32_t i = assignments_.FindHost(host);
    if (i == Assignments::kNone) return std::nullopt;
    assignments_.Touch(i);
    return assignments_.At(i).ip;
  }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override {
    uint32_t i = assignments_.FindIP(ip);
    if (i == Assignments::kNone) return std::nullopt;
    assignments_.Touch(i);
    return assignments_.At(i).host;
  }
  void PutByHost(std::string host, const net::IpAddr& ip) override {
    assignments_.Add(std::move(host), ip);
  }
  void Assign(const net::IpAddr& ip, std::string host) override {
    assignments_.Add(std::move(host), ip);
  }
  bool Persistent() const override { return false; }
  void Sync() override {}

 private:
  // Every use runs under the pool's lock (see `Pool::mux_`).
  Assignments assignments_;
};

class cachefileStore final : public store {
 public:
  explicit cachefileStore(std::shared_ptr<FakeIpPersistence> cache) : cache_(std::move(cache)) {}

  void CloneTo(store&) override {}  // every pool of a family shares the one bucket
  void DelByIP(const net::IpAddr& ip) override { cache_->DelByIP(ip); }
  bool Exist(const net::IpAddr& ip) override { return cache_->GetByIP(ip).has_value(); }
  Status FlushFakeIP() override { return cache_->FlushFakeIP(); }
  std::optional<net::IpAddr> GetByHost(std::string_view host) override {
    return cache_->GetByHost(host);
  }
  std::optional<std::string> GetByIP(const net::IpAddr& ip) override { return cache_->GetByIP(ip); }
  void PutByHost(std::string host, const net::IpAddr& ip) override {
    cache_->PutByHost(host, ip);
  }
  void Assign(const net::IpAddr& ip, std::string host) override {
    cache_->PutByIP(ip, host);
    cache_->PutByHost(host, ip);
  }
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
  // Names mostly come in lower case already: a name held then needs no copy to be found.
  std::string lowered;
  std::string_view name = host;
  if (std::any_of(host.begin(), host.end(), IsUpper)) {
    lowered = Lower(host);
    name = lowered;
  }
  std::lock_guard lock(mux_);
  if (auto ip = store_->GetByHost(name)) return *ip;
  net::IpAddr ip = Next();
  store_->Assign(ip, lowered.empty() ? std::string(name) : std::move(lowered));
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

net::IpAddr Pool::Next() {
  auto next = Step(offset_, 1);
  offset_ = next ? *next : first_;
  if (!Less(offset_, last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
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
  if (store_->GetByHost(kCycleKey)) cycle_ = true;
  if (auto saved = store_->GetByHost(kOffsetKey)) {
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
