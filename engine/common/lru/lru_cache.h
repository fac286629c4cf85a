#pragma once
// `LruCache`: a thread-safe least-recently-used cache with an optional size limit and
// optional per-entry expiry.
//
// Expiry times are whole seconds since the Unix epoch. Expiry is tested lazily, when an
// entry is read and after every store; there is no timer or background task. An entry whose
// expiry second has been reached is expired. With `WithStale(true)` nothing ever expires by
// itself: `GetWithExpire` hands the stored expiry to the caller, who decides.
//
// Any number of threads may share one cache; every operation, reads included, takes the
// one exclusive lock (with `NoLock` as the mutex, the owner's own lock must cover every use). The constructor of `GetOrStore`, the update function of `Compute` and
// the eviction callback run with that lock held and must not call into the same cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tessik::lru {

using TimePoint = std::chrono::system_clock::time_point;
// Returns the current wall-clock time; tests inject a fake.
using Clock = std::function<TimePoint()>;

// Settings shared by every key and value type; see the option functions below.
struct Settings {
  int64_t maxAge = 0;  // seconds; > 0 enables expiry
  int maxSize = 0;     // > 0 limits the number of entries
  bool updateAgeOnGet = false;
  bool staleReturn = false;
  Clock clock;  // empty: the system clock
};

struct Option {
  std::function<void(Settings&)> apply;
};

inline Option WithAge(int64_t seconds) {
  return {[seconds](Settings& s) { s.maxAge = seconds; }};
}
inline Option WithSize(int maxSize) {
  return {[maxSize](Settings& s) { s.maxSize = maxSize; }};
}
inline Option WithUpdateAgeOnGet() {
  return {[](Settings& s) { s.updateAgeOnGet = true; }};
}
inline Option WithStale(bool stale) {
  return {[stale](Settings& s) { s.staleReturn = stale; }};
}
inline Option WithClock(Clock clock) {
  return {[clock = std::move(clock)](Settings& s) { s.clock = clock; }};
}

// Sets the eviction callback, called with (key, value) of every entry that leaves the
// cache one at a time (expiry, size eviction, `Delete`, `Compute`), under the cache's lock.
template <typename Fn>
struct EvictOption {
  Fn onEvict;
};
template <typename Fn>
EvictOption<std::decay_t<Fn>> WithEvict(Fn&& onEvict) {
  return {std::forward<Fn>(onEvict)};
}

// Whole seconds since the Unix epoch, the fraction dropped (rounded toward the past).
inline int64_t UnixSeconds(TimePoint time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}
inline TimePoint FromUnixSeconds(int64_t seconds) {
  return TimePoint(std::chrono::seconds(seconds));
}

// For a cache that only ever runs under a lock of its owner: taking a second, private lock
// for each operation would only add two more writes of a shared line to every use.
struct NoLock {
  void lock() {}
  void unlock() {}
};

template <typename K, typename V, typename Hash = std::hash<K>, typename Mutex = std::mutex>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;

  template <typename... Options>
  explicit LruCache(Options&&... options) {
    (Apply(std::forward<Options>(options)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // (value, true), or (empty value, false) when absent or expired.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard<Mutex> lock(mu_);
    Entry* entry = GetLocked(key);
    if (entry == nullptr) return {V{}, false};
    return {entry->value, true};
  }

  // As `Get` for its effect alone (the entry becomes the most recently used), without a copy
  // of the value; true when present.
  bool Touch(const K& key) {
    std::lock_guard<Mutex> lock(mu_);
    return GetLocked(key) != nullptr;
  }

  // As `Get`, with the entry's expiry in whole seconds; the zero time point when absent.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard<Mutex> lock(mu_);
    Entry* entry = GetLocked(key);
    if (entry == nullptr) return {V{}, TimePoint{}, false};
    return {entry->value, FromUnixSeconds(entry->expires), true};
  }

  // (value, true) when present; otherwise stores `make()` as `Set` does and returns it with
  // false. `make` runs under the lock.
  template <typename Make>
  std::pair<V, bool> GetOrStore(const K& key, Make&& make) {
    std::lock_guard<Mutex> lock(mu_);
    if (Entry* entry = GetLocked(key)) return {entry->value, true};
    V value = make();
    SetWithExpireLocked(key, value, DefaultExpiry());
    return {std::move(value), false};
  }

  // True when the key is in the cache, expired or not; changes no order.
  bool Exist(const K& key) {
    std::lock_guard<Mutex> lock(mu_);
    return index_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard<Mutex> lock(mu_);
    SetWithExpireLocked(key, std::move(value), DefaultExpiry());
  }
  // As above; a new entry keeps the key itself.
  void Set(K&& key, V value) {
    std::lock_guard<Mutex> lock(mu_);
    SetWithExpireLocked(std::move(key), std::move(value), DefaultExpiry());
  }

  // Stores the expiry as given (whole seconds); it is enforced only when an age limit is
  // set and stale mode is off.
  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard<Mutex> lock(mu_);
    SetWithExpireLocked(key, std::move(value), UnixSeconds(expires));
  }

  void Delete(const K& key) {
    std::lock_guard<Mutex> lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) DeleteElement(&it->second);
  }

  // update(old value or empty, loaded) -> (new value, delete?). A delete removes a present
  // key and returns (empty, false); otherwise the new value is stored as `Set` does and
  // returned with true. `update` runs under the lock.
  template <typename Update>
  std::pair<V, bool> Compute(const K& key, Update&& update) {
    std::lock_guard<Mutex> lock(mu_);
    Entry* entry = GetLocked(key);
    const bool loaded = entry != nullptr;
    auto [value, remove] = update(loaded ? entry->value : V{}, loaded);
    if (remove) {
      if (loaded) DeleteElement(entry);
      return {V{}, false};
    }
    SetWithExpireLocked(key, value, DefaultExpiry());
    return {std::move(value), true};
  }

  // Replaces the whole contents of `destination` with this cache's entries, keeping their
  // order of use and expiry. The destination's options (size, age, callback) are not
  // applied during the copy. `destination` must be another cache, and two caches must not
  // clone into each other at the same time (lock order: this, then destination).
  void CloneTo(LruCache& destination) {
    std::lock_guard<Mutex> lock(mu_);
    std::lock_guard<Mutex> destinationLock(destination.mu_);
    destination.ClearLocked();
    for (const Entry* entry = oldest_; entry != nullptr; entry = entry->newer) {
      auto [it, added] = destination.index_.try_emplace(*entry->key, entry->value, entry->expires);
      destination.LinkNewest(it);
    }
  }

  // Empties the cache without calling the eviction callback; options stay.
  void Clear() {
    std::lock_guard<Mutex> lock(mu_);
    ClearLocked();
  }

  // Number of entries, expired ones that have not been removed yet included.
  size_t Len() {
    std::lock_guard<Mutex> lock(mu_);
    return index_.size();
  }

 private:
  // An entry lives in its index node, which also links it into the order of use: one
  // allocation (and one copy of the key) per entry instead of a list node and an index node
  // that each hold the key.
  struct Entry {
    Entry(V v, int64_t e) : value(std::move(v)), expires(e) {}
    V value;
    int64_t expires = 0;
    const K* key = nullptr;  // the index node's own
    Entry* older = nullptr;
    Entry* newer = nullptr;
  };
  using Index = std::unordered_map<K, Entry, Hash>;

  void Apply(const Option& option) { option.apply(settings_); }
  template <typename Fn>
  void Apply(const EvictOption<Fn>& option) {
    onEvict_ = option.onEvict;
  }

  int64_t Now() const {
    return UnixSeconds(settings_.clock ? settings_.clock() : std::chrono::system_clock::now());
  }

  int64_t DefaultExpiry() const { return settings_.maxAge > 0 ? Now() + settings_.maxAge : 0; }

  void Unlink(Entry* entry) {
    (entry->older ? entry->older->newer : oldest_) = entry->newer;
    (entry->newer ? entry->newer->older : newest_) = entry->older;
    entry->older = entry->newer = nullptr;
  }
  void LinkNewest(typename Index::iterator it) {
    Entry* entry = &it->second;
    entry->key = &it->first;
    entry->older = newest_;
    entry->newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = entry;
    newest_ = entry;
  }
  void MoveToNewest(Entry* entry) {
    if (entry == newest_) return;
    Unlink(entry);
    entry->older = newest_;
    newest_->newer = entry;
    newest_ = entry;
  }

  void ClearLocked() {
    index_.clear();
    oldest_ = newest_ = nullptr;
  }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Entry* entry = &it->second;
    if (!settings_.staleReturn && settings_.maxAge > 0 && Now() >= entry->expires) {
      DeleteElement(entry);
      MaybeDeleteOldest();
      return nullptr;
    }
    MoveToNewest(entry);
    if (settings_.maxAge > 0 && settings_.updateAgeOnGet) {
      entry->expires = Now() + settings_.maxAge;
    }
    return entry;
  }

  // `try_emplace` leaves the arguments alone when the key is present: `value` is still there
  // to replace the old one.
  template <typename Key>
  void SetWithExpireLocked(Key&& key, V value, int64_t expires) {
    auto [it, added] = index_.try_emplace(std::forward<Key>(key), std::move(value), expires);
    if (!added) {
      Entry* entry = &it->second;
      MoveToNewest(entry);
      entry->value = std::move(value);
      entry->expires = expires;
    } else {
      LinkNewest(it);
      if (settings_.maxSize > 0 && index_.size() > static_cast<size_t>(settings_.maxSize)) {
        DeleteElement(oldest_);
      }
    }
    MaybeDeleteOldest();
  }

  // Removes expired entries from the least recently used end, up to the first fresh one.
  void MaybeDeleteOldest() {
    if (settings_.staleReturn || settings_.maxAge <= 0) return;
    const int64_t now = Now();
    while (oldest_ != nullptr && now >= oldest_->expires) DeleteElement(oldest_);
  }

  // The only way entries leave one at a time; runs the eviction callback last.
  void DeleteElement(Entry* entry) {
    Unlink(entry);
    auto node = index_.extract(*entry->key);
    if (onEvict_) onEvict_(node.key(), node.mapped().value);
  }

  Settings settings_;
  EvictCallback onEvict_;
  // Guards `index_` and the order of use; taken by every public operation.
  Mutex mu_;
  Index index_;
  // The order of use: the least recently used entry, and the most recently used one.
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
};

// Makes a cache, applying the options in order (a later option overrides an earlier one).
template <typename K, typename V, typename Hash = std::hash<K>, typename... Options>
std::unique_ptr<LruCache<K, V, Hash>> New(Options&&... options) {
  return std::make_unique<LruCache<K, V, Hash>>(std::forward<Options>(options)...);
}

}  // namespace tessik::lru
