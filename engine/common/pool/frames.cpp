#include "common/pool/frames.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TESSIK_FRAME_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TESSIK_FRAME_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TESSIK_FRAME_POISON(p, n) ((void)(p), (void)(n))
#define TESSIK_FRAME_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tessik::pool {

namespace {

// Class i holds blocks of 16 i + 8 bytes: what malloc hands out for any request of 16 i - 7 to
// 16 i + 8 bytes (a chunk of 16 (i + 1) with its 8-byte header).
constexpr size_t kFrameClasses = (kMaxFrameSize - 8) / 16 + 1;

size_t FrameClassOf(size_t size) {
  return (size + 7) / 16;
}
size_t FrameClassSize(size_t index) {
  return index * 16 + 8;
}

// Trivially destructible, so that a block freed while the thread ends (after the reaper below
// ran) still finds it, and goes back to malloc.
struct FrameCache {
  void* heads[kFrameClasses];
  size_t keptBytes;
  uint64_t fresh;
  bool reaperSet;
  bool gone;
};
constinit thread_local FrameCache frameCache{};

// Gives a thread's kept blocks back to malloc when the thread ends.
struct FrameReaper {
  ~FrameReaper() {
    for (void*& head : frameCache.heads) {
      for (void* p = head; p != nullptr;) {
        const size_t size = FrameClassSize(static_cast<size_t>(&head - frameCache.heads));
        TESSIK_FRAME_UNPOISON(p, size);
        void* next = *static_cast<void**>(p);
        ::operator delete(p, size);
        p = next;
      }
      head = nullptr;
    }
    frameCache.keptBytes = 0;
    frameCache.gone = true;
  }
};

void SetFrameReaper() {
  static thread_local FrameReaper reaper;
  (void)reaper;
  frameCache.reaperSet = true;
}

}  // namespace

size_t FrameBlockSize(size_t size) {
  return size > kMaxFrameSize ? size : FrameClassSize(FrameClassOf(size));
}

void* AllocateFrame(size_t size) {
  if (size > kMaxFrameSize) return ::operator new(size);
  const size_t index = FrameClassOf(size);
  const size_t blockSize = FrameClassSize(index);
  if (void* p = frameCache.heads[index]) {
    TESSIK_FRAME_UNPOISON(p, blockSize);
    frameCache.heads[index] = *static_cast<void**>(p);
    frameCache.keptBytes -= blockSize;
    return p;
  }
  ++frameCache.fresh;
  return ::operator new(blockSize);
}

void FreeFrame(void* block, size_t size) noexcept {
  if (block == nullptr) return;
  if (size > kMaxFrameSize) {
    ::operator delete(block, size);
    return;
  }
  const size_t index = FrameClassOf(size);
  const size_t blockSize = FrameClassSize(index);
  if (frameCache.gone || frameCache.keptBytes + blockSize > kMaxKeptFrameBytes) {
    ::operator delete(block, blockSize);
    return;
  }
  if (!frameCache.reaperSet) SetFrameReaper();
  *static_cast<void**>(block) = frameCache.heads[index];
  frameCache.heads[index] = block;
  frameCache.keptBytes += blockSize;
  // All but the link: the leak checker skips poisoned words, and would take the blocks that
  // only a poisoned link reaches (a live thread's kept ones, at exit) for leaks.
  TESSIK_FRAME_POISON(static_cast<char*>(block) + sizeof(void*), blockSize - sizeof(void*));
}

uint64_t FreshFrames() {
  return frameCache.fresh;
}

}  // namespace tessik::pool

#undef TESSIK_FRAME_POISON
#undef TESSIK_FRAME_UNPOISON
