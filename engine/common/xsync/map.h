#pragma once
// `Map`: the engine's concurrent hash map for state that many tasks share (live
// connections, NAT entries, UDP associations, per-URL health state).
//
// Any number of threads may call any operation at any time; no outside locking is needed.
// - `Load` takes no lock and never waits, not even during a resize.
// - A change locks the root bucket of one chain; changes of different chains run in
//   parallel. The callback of the compute core (and so the maker of `LoadOrStoreFn`) runs
//   under that lock, which is not re-entrant: it must not use the same map.
// - The table grows and shrinks by itself; tasks that run into a resize help to move the
//   chains into the new table, then wait for it to end.
// - `Range` visits the table that was current when it started, copies one chain at a time
//   under its lock and calls the function with no lock held; the function may use the map
//   freely (closing connections from inside `Range` removes them from the same map).
//
// Memory: an entry never changes after it is published; replacing a value stores a new
// entry. Replaced and removed entries, and replaced tables with their overflow buckets, are
// handed to epoch-based reclamation (common/xsync/epoch.h) and freed only after every
// `Load`, compute, transfer or `Range` that might still hold them has left its epoch guard.
// Nothing a concurrent reader can reach is ever freed under it. `Range` keeps its guard for
// the whole walk, functions included, so a long walk delays (never blocks) reclamation.
//
// Keys need `==` and a seeded hash (common/maphash); values need a default ("zero") value
// and a copy constructor: reads return copies.

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/maphash/maphash.h"
#include "common/xsync/epoch.h"

namespace tessik::xsync {

// What the callback of the compute core decides.
enum ComputeOp : int {
  ComputeKeep = 0,     // nothing changes; nothing is inserted
  ComputeReplace = 1,  // the returned value replaces the old one or is inserted
  ComputeDelete = 2,   // the entry is removed; nothing is inserted
};

// Diagnostics of the current table (tests and debugging only).
struct MapStats {
  int64_t RootBuckets = 0;
  int64_t TotalBuckets = 0;  // root and overflow buckets
  int64_t Size = 0;          // entries found by walking the table
  int64_t CounterLen = 0;    // counter stripes
  uint64_t Seed = 0;
  int64_t TotalGrowths = 0;
  int64_t TotalShrinks = 0;
};

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr uint64_t kTagMask = 0x7F;
inline constexpr uint64_t kEmptySlotByte = 0x80;
inline constexpr uint64_t kEmptyVude = 0x8080808080808080ULL;
inline constexpr uint64_t kSlotMask = 0x8080808080ULL;
inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr int64_t kDefaultMinTableLen = 32;
inline constexpr double kLoadFactor = 0.75;
inline constexpr int64_t kShrinkFraction = 128;
inline constexpr int64_t kStripeDivisor = 1024;
inline constexpr int64_t kMinStripes = 8;
inline constexpr int64_t kMaxStripes = 32;
inline constexpr int64_t kMinTransferChunk = 64;
inline constexpr int kHelperBits = 5;
inline constexpr uint64_t kHelperMask = (1u << kHelperBits) - 1;  // 31 helpers at most

enum ResizeHint : int { kGrow = 0, kShrink = 1, kClear = 2 };
enum LookupMode : int { kLookupNone = 0, kLookupLoadOrStore = 1, kLookupLoadAndDelete = 2 };

// Processors minus one, clamped to 1..31; computed once per process.
int64_t ResizeHelperLimit();
[[noreturn]] void UnexpectedResizeHint(int hint);

// Marks (bit 7 of the byte) every slot byte of `x` that is zero; may mark a few others,
// never misses one. Only the five slot bytes are considered.
inline uint64_t MarkZeroBytes(uint64_t x) {
  return (x - kByteOnes) & ~x & kSlotMask;
}

inline uint64_t SetByte(uint64_t word, uint64_t value, int index) {
  const int shift = index * 8;
  return (word & ~(uint64_t{0xFF} << shift)) | (value << shift);
}

inline uint64_t ResizeSeq(uint64_t ctl) {
  return ctl >> kHelperBits;
}
inline uint64_t ResizeCtl(uint64_t seq, uint64_t helpers) {
  return (seq << kHelperBits) | helpers;
}

// A one-word lock so that a bucket fits one cache line. Waiters spin briefly, then sleep on
// the word (futex-backed atomic wait).
class BucketLock {
 public:
  void lock() {
    uint32_t expected = kUnlocked;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
    LockSlow();
  }
  void unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kUnlocked = 0, kLocked = 1, kContended = 2;
  void LockSlow() {
    for (int spin = 0; spin < 100; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      uint32_t expected = kUnlocked;
      if (state_.load(std::memory_order_relaxed) == kUnlocked &&
          state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire)) {
        return;
      }
    }
    while (state_.exchange(kContended, std::memory_order_acquire) != kUnlocked) {
      state_.wait(kContended, std::memory_order_relaxed);
    }
  }
  std::atomic<uint32_t> state_{kUnlocked};
};

}  // namespace detail

template <typename K, typename V>
class Map {
 public:
  Map() = default;
  // `minTableLen` 0 means 32; `growOnly` keeps the map from ever shrinking.
  explicit Map(int64_t minTableLen, bool growOnly = false)
      : minTableLen_(minTableLen), growOnly_(growOnly) {}
  ~Map() {
    if (Table* table = table_.load()) DeleteTable(table, /*ownsEntries=*/true);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // (value, true) when present, else (zero value, false). Lock-free.
  std::pair<V, bool> Load(const K& key) {
    epoch::Guard guard;
    Table* table = CurrentTable();
    const uint64_t hash = maphash::Comparable(table->seed, key);
    Bucket* root = &table->buckets[RootIndex(hash, table->len)];
    if (Entry* entry = FindInChain(root, key, hash & detail::kTagMask)) {
      return {entry->value, true};
    }
    return {V{}, false};
  }

  void Store(const K& key, V value) {
    DoCompute(
        key,
        [&](const V*, bool) { return std::pair<V, ComputeOp>(std::move(value), ComputeReplace); },
        detail::kLookupNone);
  }

  // (existing value, true); else stores `value` and returns (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return DoCompute(
        key,
        [&](const V* old, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(*old, ComputeKeep);
          return std::pair<V, ComputeOp>(std::move(value), ComputeReplace);
        },
        detail::kLookupLoadOrStore);
  }

  // Like `LoadOrStore`, with the value made by `maker()` only when the key is absent. The
  // maker runs under the chain's lock: racing callers for one key create exactly one value.
  template <typename Maker>
  std::pair<V, bool> LoadOrStoreFn(const K& key, Maker&& maker) {
    return DoCompute(
        key,
        [&](const V* old, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(*old, ComputeKeep);
          return std::pair<V, ComputeOp>(V(maker()), ComputeReplace);
        },
        detail::kLookupLoadOrStore);
  }

  // (old value, true) after removing it; (zero value, false) when absent.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return DoCompute(
        key,
        [](const V* old, bool loaded) {
          return std::pair<V, ComputeOp>(loaded ? *old : V{}, ComputeDelete);
        },
        detail::kLookupLoadAndDelete);
  }

  // Calls fn(key, value) for the entries of the table that is current now, until it
  // returns false. Each key is passed at most once; this is not a snapshot.
  template <typename Fn>
  void Range(Fn&& fn) {
    epoch::Guard guard;
    Table* table = CurrentTable();
    constexpr size_t kInlineRefs = 80;
    Entry* inlineRefs[kInlineRefs];
    std::vector<Entry*> spill;
    for (int64_t i = 0; i < table->len; ++i) {
      Bucket* root = &table->buckets[i];
      size_t count = 0;
      Entry** refs = inlineRefs;
      {
        std::lock_guard lock(root->mu);
        for (Bucket* bucket = root; bucket != nullptr; bucket = bucket->next.load()) {
          for (auto& slot : bucket->entries) {
            Entry* entry = slot.load();
            if (entry == nullptr) continue;
            if (refs == inlineRefs && count == kInlineRefs) {
              spill.assign(inlineRefs, inlineRefs + count);
              refs = nullptr;
            }
            if (refs == inlineRefs) {
              inlineRefs[count] = entry;
            } else {
              spill.push_back(entry);
            }
            ++count;
          }
        }
      }
      Entry** walk = refs == inlineRefs ? inlineRefs : spill.data();
      for (size_t k = 0; k < count; ++k) {
        Entry* entry = walk[k];
        walk[k] = nullptr;
        if (!fn(static_cast<const K&>(entry->key), static_cast<const V&>(entry->value))) return;
      }
      spill.clear();
    }
  }

  // The sum of the current table's counters (no snapshot under concurrent changes).
  int64_t Size() {
    epoch::Guard guard;
    return CurrentTable()->SumSize();
  }

  // Replaces the table with a fresh one of the minimum length. Returns without clearing
  // when another resize runs or starts at the same moment.
  void Clear() {
    epoch::Guard guard;
    Resize(CurrentTable(), detail::kClear);
  }

  MapStats Stats() {
    epoch::Guard guard;
    Table* table = CurrentTable();
    MapStats stats;
    stats.RootBuckets = table->len;
    stats.CounterLen = table->stripes;
    stats.Seed = table->seed;
    stats.TotalGrowths = totalGrowths_.load();
    stats.TotalShrinks = totalShrinks_.load();
    for (int64_t i = 0; i < table->len; ++i) {
      for (Bucket* b = &table->buckets[i]; b != nullptr; b = b->next.load()) {
        ++stats.TotalBuckets;
        for (auto& slot : b->entries) stats.Size += slot.load() != nullptr ? 1 : 0;
      }
    }
    return stats;
  }

 private:
  struct Entry {
    K key;
    V value;
  };

  struct alignas(64) Bucket {
    std::atomic<uint64_t> vude{detail::kEmptyVude};
    std::atomic<Entry*> entries[detail::kEntriesPerBucket] = {};
    std::atomic<Bucket*> next{nullptr};
    // Only a root bucket's lock is used; it guards the whole chain.
    detail::BucketLock mu;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket must fill exactly one cache line");

  struct alignas(64) CounterStripe {
    std::atomic<int64_t> c{0};
  };

  // One generation of the table; its length never changes.
  struct Table {
    std::unique_ptr<Bucket[]> buckets;
    int64_t len = 0;
    std::unique_ptr<CounterStripe[]> size;
    int64_t stripes = 0;
    uint64_t seed = 0;

    int64_t SumSize() const {
      int64_t sum = 0;
      for (int64_t i = 0; i < stripes; ++i) sum += size[i].c.load();
      return sum;
    }
  };

  static uint64_t RootIndex(uint64_t hash, int64_t len) {
    return (hash >> 7) & static_cast<uint64_t>(len - 1);
  }

  static Table* NewTable(int64_t minLen, uint64_t seed) {
    auto* table = new Table;
    table->len = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(minLen)));
    table->buckets = std::make_unique<Bucket[]>(table->len);
    table->stripes =
        std::clamp(table->len / detail::kStripeDivisor, detail::kMinStripes, detail::kMaxStripes);
    table->size = std::make_unique<CounterStripe[]>(table->stripes);
    table->seed = seed;
    return table;
  }

  // Frees a table that no task can reach any more, with its overflow buckets. Entries go
  // with it only when they were not moved into a successor (the map's end, or a clear).
  static void DeleteTable(Table* table, bool ownsEntries) {
    for (int64_t i = 0; i < table->len; ++i) {
      Bucket* root = &table->buckets[i];
      if (ownsEntries) {
        for (Bucket* b = root; b != nullptr; b = b->next.load()) {
          for (auto& slot : b->entries) delete slot.load();
        }
      }
      Bucket* overflow = root->next.load();
      while (overflow != nullptr) {
        Bucket* following = overflow->next.load();
        delete overflow;
        overflow = following;
      }
    }
    delete table;
  }
  static void DeleteTableWithEntries(void* table) { DeleteTable(static_cast<Table*>(table), true); }
  static void DeleteTableOnly(void* table) { DeleteTable(static_cast<Table*>(table), false); }
  static void DeleteEntry(void* entry) { delete static_cast<Entry*>(entry); }

  Table* CurrentTable() {
    Table* table = table_.load();
    return table != nullptr ? table : Init();
  }

  Table* Init() {
    std::lock_guard lock(initMu_);
    if (Table* table = table_.load()) return table;
    if (minTableLen_ <= 0) minTableLen_ = detail::kDefaultMinTableLen;
    Table* table = NewTable(minTableLen_, maphash::MakeSeed());
    minTableLen_ = table->len;
    table_.store(table);
    return table;
  }

  static Entry* FindInChain(Bucket* root, const K& key, uint64_t tag) {
    const uint64_t tagBytes = tag * detail::kByteOnes;
    for (Bucket* bucket = root; bucket != nullptr; bucket = bucket->next.load()) {
      uint64_t marks = detail::MarkZeroBytes(bucket->vude.load() ^ tagBytes);
      for (; marks != 0; marks &= marks - 1) {
        Entry* entry = bucket->entries[std::countr_zero(marks) / 8].load();
        if (entry != nullptr && entry->key == key) return entry;
      }
    }
    return nullptr;
  }

  // The compute core. `fn(old or null, loaded)` returns (new value, op); the core returns
  // (value, loaded) as each public operation documents.
  template <typename Fn>
  std::pair<V, bool> DoCompute(const K& key, Fn&& fn, detail::LookupMode mode) {
    epoch::Guard guard;
    for (;;) {
      Table* table = CurrentTable();
      const int64_t len = table->len;
      const uint64_t hash = maphash::Comparable(table->seed, key);
      const uint64_t rootIndex = RootIndex(hash, len);
      const uint64_t tag = hash & detail::kTagMask;
      Bucket* root = &table->buckets[rootIndex];

      if (mode != detail::kLookupNone) {
        Entry* entry = FindInChain(root, key, tag);
        if (mode == detail::kLookupLoadOrStore && entry != nullptr) return {entry->value, true};
        if (mode == detail::kLookupLoadAndDelete && entry == nullptr) return {V{}, false};
      }

      std::unique_lock lock(root->mu);
      const uint64_t seq = detail::ResizeSeq(resizeCtl_.load());
      if ((seq & 1) != 0) {
        lock.unlock();
        HelpResize(seq);
        continue;
      }
      if (table_.load() != table) continue;

      Bucket* freeBucket = nullptr;
      int freeSlot = 0;
      Bucket* foundBucket = nullptr;
      int foundSlot = 0;
      Entry* found = nullptr;
      Bucket* last = root;
      const uint64_t tagBytes = tag * detail::kByteOnes;
      for (Bucket* bucket = root; bucket != nullptr; bucket = bucket->next.load()) {
        last = bucket;
        const uint64_t vude = bucket->vude.load();
        if (freeBucket == nullptr) {
          if (const uint64_t freeMarks = vude & detail::kSlotMask; freeMarks != 0) {
            freeBucket = bucket;
            freeSlot = std::countr_zero(freeMarks) / 8;
          }
        }
        if (found != nullptr) continue;
        for (uint64_t marks = detail::MarkZeroBytes(vude ^ tagBytes); marks != 0;
             marks &= marks - 1) {
          const int slot = std::countr_zero(marks) / 8;
          Entry* entry = bucket->entries[slot].load();
          if (entry != nullptr && entry->key == key) {
            found = entry;
            foundBucket = bucket;
            foundSlot = slot;
            break;
          }
        }
      }
      CounterStripe& stripe = table->size[rootIndex & static_cast<uint64_t>(table->stripes - 1)];

      if (found != nullptr) {
        auto [value, op] = fn(static_cast<const V*>(&found->value), true);
        if (op == ComputeReplace) {
          foundBucket->entries[foundSlot].store(new Entry{key, std::move(value)});
          lock.unlock();
          epoch::Retire(found, &DeleteEntry);
        } else if (op == ComputeDelete) {
          const uint64_t vude =
              detail::SetByte(foundBucket->vude.load(), detail::kEmptySlotByte, foundSlot);
          foundBucket->vude.store(vude);
          foundBucket->entries[foundSlot].store(nullptr);
          lock.unlock();
          stripe.c.fetch_sub(1);
          epoch::Retire(found, &DeleteEntry);
          // Still inside the guard: `found` and `table` stay valid below.
          if (vude == detail::kEmptyVude) Resize(table, detail::kShrink);
        } else {
          lock.unlock();
        }
        return {found->value, true};
      }

      if (freeBucket == nullptr) {
        const auto growThreshold = static_cast<int64_t>(
            static_cast<double>(len) * detail::kEntriesPerBucket * detail::kLoadFactor);
        if (table->SumSize() > growThreshold) {
          lock.unlock();
          Resize(table, detail::kGrow);
          continue;
        }
      }
      auto [value, op] = fn(static_cast<const V*>(nullptr), false);
      if (op != ComputeReplace) return {V{}, false};
      auto* entry = new Entry{key, std::move(value)};
      if (freeBucket != nullptr) {
        freeBucket->vude.store(detail::SetByte(freeBucket->vude.load(), tag, freeSlot));
        freeBucket->entries[freeSlot].store(entry);
      } else {
        auto* overflow = new Bucket;
        overflow->vude.store(detail::SetByte(detail::kEmptyVude, tag, 0));
        overflow->entries[0].store(entry);
        last->next.store(overflow);
      }
      lock.unlock();
      stripe.c.fetch_add(1);
      return {entry->value, false};
    }
  }

  void Resize(Table* table, detail::ResizeHint hint) {
    if (hint == detail::kShrink &&
        (growOnly_ || minTableLen_ == table->len ||
         table->SumSize() > (table->len * detail::kEntriesPerBucket) / detail::kShrinkFraction)) {
      return;
    }
    const uint64_t seq = detail::ResizeSeq(resizeCtl_.load());
    if ((seq & 1) != 0) {
      HelpResize(seq);
      return;
    }
    uint64_t idle = detail::ResizeCtl(seq, 0);
    if (!resizeCtl_.compare_exchange_strong(idle, detail::ResizeCtl(seq + 1, 0))) {
      HelpResize(seq);
      return;
    }

    // This task owns the resize.
    Table* current = table_.load();
    const int64_t len = current->len;
    int64_t newLen = 0;
    uint64_t seed = 0;
    switch (hint) {
      case detail::kGrow:
        totalGrowths_.fetch_add(1);
        newLen = len * 2;
        seed = current->seed;
        break;
      case detail::kShrink:
        if (!(minTableLen_ < len &&
              current->SumSize() <= (len * detail::kEntriesPerBucket) / detail::kShrinkFraction)) {
          std::lock_guard lock(resizeMu_);
          resizeCtl_.store(detail::ResizeCtl(seq + 2, 0));
          resizeCond_.notify_all();
          return;
        }
        totalShrinks_.fetch_add(1);
        newLen = len / 2;
        seed = maphash::MakeSeed();
        break;
      case detail::kClear:
        newLen = minTableLen_;
        seed = maphash::MakeSeed();
        break;
      default:
        detail::UnexpectedResizeHint(hint);
    }

    Table* next = NewTable(newLen, seed);
    if (hint != detail::kClear) {
      resizeIdx_.store(0);
      nextTable_.store(next);
      Transfer(current, next);
    }
    while ((resizeCtl_.load() & detail::kHelperMask) != 0) std::this_thread::yield();
    table_.store(next);
    nextTable_.store(nullptr);
    // A grown or shrunk table shares its entries with its successor; a cleared one takes
    // them along.
    epoch::RetireShared(current,
                        hint == detail::kClear ? &DeleteTableWithEntries : &DeleteTableOnly);

    std::lock_guard lock(resizeMu_);
    for (;;) {
      uint64_t running = detail::ResizeCtl(seq + 1, 0);
      if (resizeCtl_.compare_exchange_strong(running, detail::ResizeCtl(seq + 2, 0))) break;
      std::this_thread::yield();
    }
    resizeCond_.notify_all();
  }

  void HelpResize(uint64_t seq) {
    Table* table = nullptr;
    Table* next = nullptr;
    for (;;) {
      // The sequence is read before the two tables and checked again by the join below,
      // so both tables belong to resize `seq`.
      if (detail::ResizeSeq(resizeCtl_.load()) != seq) return;
      table = table_.load();
      next = nextTable_.load();
      if (next != nullptr && next != table) break;
      std::this_thread::yield();
    }
    for (;;) {
      uint64_t ctl = resizeCtl_.load();
      if (detail::ResizeSeq(ctl) != seq ||
          static_cast<int64_t>(ctl & detail::kHelperMask) >= detail::ResizeHelperLimit()) {
        break;
      }
      if (!resizeCtl_.compare_exchange_strong(ctl, ctl + 1)) continue;
      Transfer(table, next);
      resizeCtl_.fetch_sub(1);
      break;
    }
    WaitForResize();
  }

  void WaitForResize() {
    std::unique_lock lock(resizeMu_);
    resizeCond_.wait(lock, [&] { return (detail::ResizeSeq(resizeCtl_.load()) & 1) == 0; });
  }

  void Transfer(Table* old, Table* next) {
    const int64_t oldLen = old->len;
    const int64_t stride =
        std::max((oldLen >> 3) / detail::ResizeHelperLimit(), detail::kMinTransferChunk);
    for (;;) {
      int64_t end = resizeIdx_.fetch_add(stride) + stride;
      const int64_t start = std::max<int64_t>(end - stride, 0);
      if (start > oldLen) return;
      end = std::min(end, oldLen);
      int64_t moved = 0;
      for (int64_t i = start; i < end; ++i) {
        moved += TransferBucket(&old->buckets[i], next, /*lockDestination=*/next->len <= oldLen);
      }
      next->size[start & (next->stripes - 1)].c.fetch_add(moved);
    }
  }

  // Moves one old chain. A grow keeps the seed, so old chain i feeds only new chains i and
  // i + n and no two tasks write one destination; a shrink merges chains and must lock.
  static int64_t TransferBucket(Bucket* root, Table* next, bool lockDestination) {
    std::lock_guard lock(root->mu);
    int64_t moved = 0;
    for (Bucket* bucket = root; bucket != nullptr; bucket = bucket->next.load()) {
      for (auto& slot : bucket->entries) {
        Entry* entry = slot.load();
        if (entry == nullptr) continue;
        const uint64_t hash = maphash::Comparable(next->seed, entry->key);
        Bucket* destination = &next->buckets[RootIndex(hash, next->len)];
        if (lockDestination) {
          std::lock_guard destinationLock(destination->mu);
          AppendToBucket(hash & detail::kTagMask, entry, destination);
        } else {
          AppendToBucket(hash & detail::kTagMask, entry, destination);
        }
        ++moved;
      }
    }
    return moved;
  }

  static void AppendToBucket(uint64_t tag, Entry* entry, Bucket* root) {
    Bucket* last = root;
    for (Bucket* bucket = root; bucket != nullptr; bucket = bucket->next.load()) {
      last = bucket;
      for (int i = 0; i < detail::kEntriesPerBucket; ++i) {
        if (bucket->entries[i].load() == nullptr) {
          bucket->vude.store(detail::SetByte(bucket->vude.load(), tag, i));
          bucket->entries[i].store(entry);
          return;
        }
      }
    }
    auto* overflow = new Bucket;
    overflow->vude.store(detail::SetByte(detail::kEmptyVude, tag, 0));
    overflow->entries[0].store(entry);
    last->next.store(overflow);
  }

  // Guards the lazy set-up of the first table.
  std::mutex initMu_;
  std::atomic<int64_t> totalGrowths_{0};
  std::atomic<int64_t> totalShrinks_{0};
  std::atomic<Table*> table_{nullptr};
  // The table a running grow or shrink fills; null otherwise, and during a clear.
  std::atomic<Table*> nextTable_{nullptr};
  // Bits 0-4: helpers inside the running transfer; bits 5 up: resize sequence (odd while a
  // resize runs).
  std::atomic<uint64_t> resizeCtl_{0};
  // Guards the end-of-resize transition of `resizeCtl_` for waiters on `resizeCond_`; never
  // held together with a bucket lock.
  std::mutex resizeMu_;
  std::condition_variable resizeCond_;
  // First old bucket not yet handed out by the running transfer.
  std::atomic<int64_t> resizeIdx_{0};
  // Written once by `Init` before the first table is published; read-only afterwards.
  int64_t minTableLen_ = 0;
  bool growOnly_ = false;
};

}  // namespace tessik::xsync
