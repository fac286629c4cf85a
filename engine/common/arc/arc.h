#pragma once
// `ARC`: a thread-safe adaptive replacement cache. It holds at most `c` values and splits
// that room between keys used once recently (T1) and keys used more than once (T2), steered
// by ghosts: recently evicted keys whose values were dropped (B1, B2).
//
// Every entry carries an expiry (whole seconds since the Unix epoch) that the cache stores
// and reports but never enforces; it never reads a clock, so callers compare the expiry
// from `GetWithExpire` with their own clock.
//
// Any number of threads may share one cache; every operation, reads included, takes the one
// exclusive lock, because reads move entries between lists and adapt the target size. No
// user code runs under the lock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessik::arc {

using TimePoint = std::chrono::system_clock::time_point;

struct Settings {
  int capacity = 0;
};

struct Option {
  std::function<void(Settings&)> apply;
};

// Sets the capacity: T1 and T2 together hold at most this many values. A capacity below 1
// makes a cache that keeps nothing.
inline Option WithSize(int capacity) {
  return {[capacity](Settings& s) { s.capacity = capacity; }};
}

// The lists and target size, front (most recently placed) first; tests and debugging only.
template <typename K>
struct DebugState {
  int p = 0;
  int c = 0;
  int len = 0;
  std::vector<K> t1, b1, t2, b2;
  int liveOnT1 = 0, liveOnT2 = 0, liveOnGhostLists = 0;  // entries holding a value
};

template <typename K, typename V, typename Hash = std::hash<K>>
class ARC {
 public:
  template <typename... Options>
  explicit ARC(Options&&... options) {
    Settings settings;
    (options.apply(settings), ...);
    c_ = settings.capacity;
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // (value, true) when the key holds a value. Any known key, ghost or not, counts as a
  // request and may move entries; an unknown key changes nothing.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mu_);
    Entry* entry = GetLocked(key);
    if (entry == nullptr) return {V{}, false};
    return {entry->value, true};
  }

  // As `Get`, with the stored expiry in whole seconds; expired entries are returned like
  // fresh ones. A miss gives (empty value, zero time point, false).
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Entry* entry = GetLocked(key);
    if (entry == nullptr) return {V{}, TimePoint{}, false};
    return {entry->value, TimePoint(std::chrono::seconds(entry->expires)), true};
  }

  // Stores the value with its expiry, the fraction of a second dropped.
  void SetWithExpire(const K& key, V value, TimePoint expires) {
    const int64_t seconds =
        std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
    std::lock_guard lock(mu_);
    if (c_ < 1) return;  // outside the cache's contract: keep nothing rather than misbehave
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry& entry = it->second;
      if (entry.ghost) ++len_;
      entry.value = std::move(value);
      entry.ghost = false;
      entry.expires = seconds;
      Request(&entry);
      return;
    }
    ++len_;
    auto [it, inserted] = cache_.try_emplace(key);
    Entry& entry = it->second;
    entry.key = key;
    entry.value = std::move(value);
    entry.expires = seconds;
    Request(&entry);
  }

  // Number of entries that hold a value.
  int Len() {
    std::lock_guard lock(mu_);
    return len_;
  }

  // Empties the cache and resets the target size; the capacity stays.
  void Clear() {
    std::lock_guard lock(mu_);
    ClearLocked();
  }

  DebugState<K> Debug() {
    std::lock_guard lock(mu_);
    DebugState<K> state{p_, c_, len_, {}, {}, {}, {}};
    auto keys = [](const EntryList& list) {
      std::vector<K> out;
      for (const Entry* entry : list) out.push_back(entry->key);
      return out;
    };
    auto live = [](const EntryList& list) {
      return static_cast<int>(
          std::count_if(list.begin(), list.end(), [](const Entry* e) { return !e->ghost; }));
    };
    state.liveOnT1 = live(lists_[kT1]);
    state.liveOnT2 = live(lists_[kT2]);
    state.liveOnGhostLists = live(lists_[kB1]) + live(lists_[kB2]);
    state.t1 = keys(lists_[kT1]);
    state.b1 = keys(lists_[kB1]);
    state.t2 = keys(lists_[kT2]);
    state.b2 = keys(lists_[kB2]);
    return state;
  }

 private:
  enum ListId : int { kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3, kNoList = 4 };
  struct Entry;
  using EntryList = std::list<Entry*>;
  struct Entry {
    K key{};
    V value{};
    ListId ll = kNoList;
    typename EntryList::iterator el{};
    bool ghost = false;
    int64_t expires = 0;
  };

  int Size(ListId id) const { return static_cast<int>(lists_[id].size()); }

  void ClearLocked() {
    p_ = 0;
    for (auto& list : lists_) list.clear();
    cache_.clear();
    len_ = 0;
  }

  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* entry = &it->second;
    Request(entry);
    return entry->ghost ? nullptr : entry;
  }

  void Request(Entry* entry) {
    switch (entry->ll) {
      case kT1:
      case kT2:
        SetMRU(entry, kT2);
        break;
      case kB1: {
        const int delta = Size(kB1) >= Size(kB2) ? 1 : Size(kB2) / Size(kB1);
        p_ = std::min(p_ + delta, c_);
        Replace(entry);
        SetMRU(entry, kT2);
        break;
      }
      case kB2: {
        const int delta = Size(kB2) >= Size(kB1) ? 1 : Size(kB1) / Size(kB2);
        p_ = std::max(p_ - delta, 0);
        Replace(entry);
        SetMRU(entry, kT2);
        break;
      }
      case kNoList: {
        const int t1b1 = Size(kT1) + Size(kB1);
        const int total = t1b1 + Size(kT2) + Size(kB2);
        if (t1b1 == c_) {
          if (Size(kT1) < c_) {
            DelLRU(kB1);
            Replace(entry);
          } else {
            DelLRU(kT1);
          }
        } else if (t1b1 < c_ && total >= c_) {
          if (total == 2 * c_) DelLRU(kB2);
          Replace(entry);
        }
        SetMRU(entry, kT1);
        break;
      }
    }
  }

  void SetMRU(Entry* entry, ListId to) {
    if (entry->ll != kNoList) lists_[entry->ll].erase(entry->el);
    lists_[to].push_front(entry);
    entry->ll = to;
    entry->el = lists_[to].begin();
  }

  // Demotes the back of T1 or T2 to a ghost on B1 or B2.
  void Replace(Entry* requesting) {
    const bool fromT1 =
        !lists_[kT1].empty() && (Size(kT1) > p_ || (requesting->ll == kB2 && Size(kT1) == p_));
    // When T2 has nothing to demote, T1 gives up its back entry instead, so that the room
    // the caller is about to fill is really there.
    const ListId from = fromT1 || lists_[kT2].empty() ? kT1 : kT2;
    if (lists_[from].empty()) return;
    Entry* victim = lists_[from].back();
    if (!victim->ghost) --len_;
    victim->value = V{};
    victim->ghost = true;
    SetMRU(victim, from == kT1 ? kB1 : kB2);
  }

  // Forgets the back entry of a list altogether.
  void DelLRU(ListId id) {
    if (lists_[id].empty()) return;
    Entry* victim = lists_[id].back();
    lists_[id].pop_back();
    if (!victim->ghost) --len_;
    cache_.erase(victim->key);
  }

  int p_ = 0;  // adaptive target size of T1, 0..c
  int c_ = 0;  // capacity of T1 + T2
  EntryList lists_[4];
  // Guards every field; taken by every public operation.
  std::mutex mu_;
  int len_ = 0;
  // Entries of all four lists; node-based, so list pointers stay valid across rehashes.
  std::unordered_map<K, Entry, Hash> cache_;
};

// Makes a cache, applying the options in order.
template <typename K, typename V, typename Hash = std::hash<K>, typename... Options>
std::unique_ptr<ARC<K, V, Hash>> New(Options&&... options) {
  return std::make_unique<ARC<K, V, Hash>>(std::forward<Options>(options)...);
}

}  // namespace tessik::arc
