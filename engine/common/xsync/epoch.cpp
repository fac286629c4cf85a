#include "common/xsync/epoch.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <mutex>
#include <vector>

namespace tessik::xsync::epoch {

namespace {

struct RetiredNode {
  void* object;
  Deleter deleter;
  uint64_t epoch;
};

// A node retired in epoch e may still be visible to a guard that announced e or e - 1
// (announcements can lag one behind); once the global epoch reaches e + 2 none can.
constexpr uint64_t kGracePeriods = 2;
// Reclaim on every this many retirements of one thread, and on every this many guard exits
// of a thread while anything waits to be freed.
constexpr uint32_t kReclaimEvery = 64;
// Announcement word: 0 when outside every guard, else epoch * 2 + 1.
constexpr uint64_t kQuiescent = 0;

}  // namespace

struct alignas(64) ThreadRecord {
  // Written by the owning thread only; read by every thread that tries to advance.
  std::atomic<uint64_t> announce{kQuiescent};
  // Whether a live thread owns this record; records are reused, never freed.
  std::atomic<bool> owned{false};
  ThreadRecord* next = nullptr;
  // Below: touched by the owning thread only.
  uint32_t depth = 0;
  uint32_t sinceReclaim = 0;
  uint32_t exitsSinceReclaim = 0;
  std::deque<RetiredNode> limbo;
};

namespace {

struct Registry {
  std::atomic<uint64_t> globalEpoch{1};
  // Records form a push-only list, so a scanning thread never sees one disappear.
  std::atomic<ThreadRecord*> head{nullptr};
  // Guards `orphans`: nodes of exited threads and shared retirements, freed by whichever
  // thread reclaims next.
  std::mutex orphanMu;
  std::deque<RetiredNode> orphans;
  // Size of `orphans`, readable without the lock.
  std::atomic<size_t> orphanCount{0};
};

// Never destroyed: threads may retire and reclaim during static destruction.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Moves the epoch from e to e + 1 when every thread inside a guard has announced e.
void TryAdvance(Registry& registry) {
  const uint64_t current = registry.globalEpoch.load();
  for (ThreadRecord* record = registry.head.load(); record != nullptr; record = record->next) {
    const uint64_t announced = record->announce.load();
    if (announced != kQuiescent && (announced >> 1) != current) return;
  }
  uint64_t expected = current;
  registry.globalEpoch.compare_exchange_strong(expected, current + 1);
}

void FreeExpired(std::deque<RetiredNode>& limbo, uint64_t safeBefore) {
  // Nodes are appended in epoch order, so the expired ones are a prefix.
  while (!limbo.empty() && limbo.front().epoch < safeBefore) {
    const RetiredNode node = limbo.front();
    limbo.pop_front();
    node.deleter(node.object);
  }
}

void ReclaimFor(ThreadRecord* record) {
  Registry& registry = TheRegistry();
  TryAdvance(registry);
  const uint64_t epoch = registry.globalEpoch.load();
  if (epoch < kGracePeriods) return;
  const uint64_t safeBefore = epoch - kGracePeriods + 1;
  // Deleters may retire further nodes (a table frees its entries); those land at the back
  // with a current epoch and are not freed in this pass.
  if (record != nullptr) FreeExpired(record->limbo, safeBefore);
  std::unique_lock lock(registry.orphanMu, std::try_to_lock);
  if (lock.owns_lock() && !registry.orphans.empty()) {
    std::deque<RetiredNode> expired;
    // Orphans come from several threads, so they are not in epoch order: test each.
    std::erase_if(registry.orphans, [&](const RetiredNode& node) {
      if (node.epoch >= safeBefore) return false;
      expired.push_back(node);
      return true;
    });
    registry.orphanCount.store(registry.orphans.size());
    lock.unlock();
    for (const RetiredNode& node : expired) node.deleter(node.object);
  }
}

// Set once the exit hook below has run: a guard taken by another thread-local destructor
// after that point gets a record that is simply never given back.
thread_local bool threadExited = false;

// Gives the record back when its thread exits; unfreed nodes go to the orphan list.
struct ThreadExit {
  ThreadRecord* record = nullptr;
  ~ThreadExit() {
    if (record == nullptr) return;
    assert(record->depth == 0);
    ReclaimFor(record);
    if (!record->limbo.empty()) {
      Registry& registry = TheRegistry();
      std::lock_guard lock(registry.orphanMu);
      for (const RetiredNode& node : record->limbo) registry.orphans.push_back(node);
      registry.orphanCount.store(registry.orphans.size());
      record->limbo.clear();
    }
    record->announce.store(kQuiescent);
    detail::tlsRecord = nullptr;
    threadExited = true;
    record->owned.store(false);
  }
};

thread_local ThreadExit threadExit;

}  // namespace

namespace detail {

ThreadRecord* RegisterThread() {
  Registry& registry = TheRegistry();
  ThreadRecord* record = nullptr;
  for (ThreadRecord* r = registry.head.load(); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->owned.load() && r->owned.compare_exchange_strong(expected, true)) {
      record = r;
      break;
    }
  }
  if (record == nullptr) {
    record = new ThreadRecord;
    record->owned.store(true);
    ThreadRecord* head = registry.head.load();
    do {
      record->next = head;
    } while (!registry.head.compare_exchange_weak(head, record));
  }
  tlsRecord = record;
  if (!threadExited) threadExit.record = record;
  return record;
}

void Enter(ThreadRecord* record) {
  if (record->depth++ != 0) return;
  // Sequentially consistent store: the announcement must be visible before this thread
  // reads any shared pointer, or an advancing thread could miss it.
  record->announce.store((TheRegistry().globalEpoch.load() << 1) | 1);
}

void Leave(ThreadRecord* record) {
  assert(record->depth > 0);
  if (--record->depth != 0) return;
  record->announce.store(kQuiescent, std::memory_order_release);
  // A thread that only reads still frees what waits, a little at a time.
  if ((!record->limbo.empty() || TheRegistry().orphanCount.load(std::memory_order_relaxed) != 0) &&
      ++record->exitsSinceReclaim >= kReclaimEvery) {
    record->exitsSinceReclaim = 0;
    ReclaimFor(record);
  }
}

}  // namespace detail

void Retire(void* object, Deleter deleter) {
  ThreadRecord* record = detail::tlsRecord;
  if (record == nullptr) record = detail::RegisterThread();
  record->limbo.push_back(RetiredNode{object, deleter, TheRegistry().globalEpoch.load()});
  if (++record->sinceReclaim >= kReclaimEvery) {
    record->sinceReclaim = 0;
    ReclaimFor(record);
  }
}

void RetireShared(void* object, Deleter deleter) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.orphanMu);
  registry.orphans.push_back(RetiredNode{object, deleter, registry.globalEpoch.load()});
  registry.orphanCount.store(registry.orphans.size());
}

void Reclaim() {
  ThreadRecord* record = detail::tlsRecord;
  if (record == nullptr) record = detail::RegisterThread();
  ReclaimFor(record);
}

}  // namespace tessik::xsync::epoch
