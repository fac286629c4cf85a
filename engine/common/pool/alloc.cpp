#include "common/pool/alloc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessik::pool {

namespace {

std::atomic<uint64_t> g_fresh{0};

constexpr size_t ClassSize(int index) {
  return kMinClassSize << index;
}

// Blocks kept by one thread per class before half of them move to the shared list; sized so
// a thread keeps at most ~512 KiB per class while the hot 16/32 KiB classes still serve a
// burst without touching the lock.
constexpr size_t LocalLimit(int index) {
  size_t n = (512 * 1024) / ClassSize(index);
  return n < 4 ? 4 : (n > 64 ? 64 : n);
}
// Idle blocks kept per class in the shared list (~16 MiB); beyond that they are freed, so a
// burst does not pin its peak memory for the life of the process.
constexpr size_t SharedLimit(int index) {
  size_t n = (16u * 1024 * 1024) / ClassSize(index);
  return n > 8192 ? 8192 : n;
}

uint8_t* FreshBlock(size_t size) {
  g_fresh.fetch_add(1, std::memory_order_relaxed);
  auto* p = static_cast<uint8_t*>(std::calloc(1, size));
  if (p == nullptr) {
    std::fputs("alloc: out of memory\n", stderr);
    std::abort();
  }
  return p;
}

struct SharedClass {
  std::mutex mu;  // guards `blocks`; held only to move block pointers in or out
  std::vector<uint8_t*> blocks;
};

class DefaultAllocator;

// Per-thread cache of the process-wide allocator, flushed to the shared lists at thread exit.
struct LocalCache {
  struct Class {
    std::array<uint8_t*, 64> blocks{};
    size_t count = 0;
  };
  std::array<Class, kClassCount> classes;
  DefaultAllocator* owner = nullptr;
  ~LocalCache();
};

class DefaultAllocator final : public Allocator {
 public:
  explicit DefaultAllocator(bool thread_cache) : thread_cache_(thread_cache) {}
  ~DefaultAllocator() override {
    for (auto& c : shared_) {
      for (auto* b : c.blocks) std::free(b);
    }
  }

  Slice Get(int64_t size) override {
    if (size < 0) {
      std::fputs("alloc.Get: len out of range\n", stderr);
      std::abort();
    }
    if (size == 0) return {};
    auto n = static_cast<size_t>(size);
    if (n > kMaxClassSize) return Slice{FreshBlock(n), n, n};
    int index = ClassIndex(n);
    return Slice{Take(index), n, ClassSize(index)};
  }

  Status Put(Slice buffer) override {
    size_t c = buffer.cap;
    if (c == 0) return {};
    if (c > kMaxClassSize) {
      std::free(buffer.data);
      return {};
    }
    if (!std::has_single_bit(c)) {
      std::free(buffer.data);
      return Fail("allocator Put() incorrect buffer size");
    }
    if (c < kMinClassSize) {
      std::free(buffer.data);
      return {};
    }
    Give(std::countr_zero(c) - 6, buffer.data);
    return {};
  }

  void TakeBack(int index, uint8_t* const* blocks, size_t count) {
    auto& shared = shared_[index];
    std::lock_guard lock(shared.mu);
    for (size_t i = 0; i < count; ++i) {
      if (shared.blocks.size() < SharedLimit(index)) {
        shared.blocks.push_back(blocks[i]);
      } else {
        std::free(blocks[i]);
      }
    }
  }

 private:
  LocalCache* Local() {
    if (!thread_cache_) return nullptr;
    thread_local LocalCache cache;
    cache.owner = this;
    return &cache;
  }

  uint8_t* Take(int index) {
    if (LocalCache* local = Local()) {
      auto& lc = local->classes[index];
      if (lc.count == 0) {
        // Refill half the local cache in one lock round-trip.
        auto& shared = shared_[index];
        std::lock_guard lock(shared.mu);
        size_t want = LocalLimit(index) / 2;
        while (lc.count < want && !shared.blocks.empty()) {
          lc.blocks[lc.count++] = shared.blocks.back();
          shared.blocks.pop_back();
        }
      }
      if (lc.count > 0) return lc.blocks[--lc.count];
      return FreshBlock(ClassSize(index));
    }
    auto& shared = shared_[index];
    {
      std::lock_guard lock(shared.mu);
      if (!shared.blocks.empty()) {
        uint8_t* b = shared.blocks.back();
        shared.blocks.pop_back();
        return b;
      }
    }
    return FreshBlock(ClassSize(index));
  }

  void Give(int index, uint8_t* block) {
    if (LocalCache* local = Local()) {
      auto& lc = local->classes[index];
      size_t limit = LocalLimit(index);
      if (lc.count == limit) {
        size_t half = limit / 2;
        TakeBack(index, lc.blocks.data() + (lc.count - half), half);
        lc.count -= half;
      }
      lc.blocks[lc.count++] = block;
      return;
    }
    TakeBack(index, &block, 1);
  }

  bool thread_cache_;
  std::array<SharedClass, kClassCount> shared_;
};

LocalCache::~LocalCache() {
  if (owner == nullptr) return;
  for (int i = 0; i < kClassCount; ++i) {
    owner->TakeBack(i, classes[i].blocks.data(), classes[i].count);
    classes[i].count = 0;
  }
}

// Pool of growable buffers.
std::mutex g_buffers_mu;  // guards g_buffers
std::vector<std::unique_ptr<ByteBuffer>>& Buffers() {
  static auto* buffers = new std::vector<std::unique_ptr<ByteBuffer>>();
  return *buffers;
}
constexpr size_t kMaxIdleBuffers = 256;

}  // namespace

int ClassIndex(size_t size) {
  if (size <= kMinClassSize) return 0;
  return static_cast<int>(std::bit_width(size - 1)) - 6;
}

std::unique_ptr<Allocator> NewAllocator() {
  return std::make_unique<DefaultAllocator>(false);
}

Allocator& Default() {
  // Never destroyed: threads flush their caches into it at exit, in any order.
  static auto* allocator = new DefaultAllocator(true);
  return *allocator;
}

Slice Get(int64_t size) {
  return Default().Get(size);
}
Status Put(Slice buffer) {
  return Default().Put(buffer);
}

uint64_t FreshAllocations() {
  return g_fresh.load(std::memory_order_relaxed);
}

size_t ByteBuffer::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), Len());
  if (n > 0) std::memcpy(out.data(), data_.data() + read_, n);
  read_ += n;
  if (read_ == data_.size()) Reset();
  return n;
}

std::unique_ptr<ByteBuffer> GetBuffer() {
  {
    std::lock_guard lock(g_buffers_mu);
    auto& buffers = Buffers();
    if (!buffers.empty()) {
      auto b = std::move(buffers.back());
      buffers.pop_back();
      return b;
    }
  }
  return std::make_unique<ByteBuffer>();
}

void PutBuffer(std::unique_ptr<ByteBuffer> buffer) {
  if (!buffer) return;
  buffer->Reset();
  std::lock_guard lock(g_buffers_mu);
  auto& buffers = Buffers();
  if (buffers.size() < kMaxIdleBuffers) buffers.push_back(std::move(buffer));
}

}  // namespace tessik::pool
