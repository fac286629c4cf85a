#include "common/pool/packed_blocks.h"

#include <algorithm>
#include <new>

namespace tessik::pool {

namespace {

// Chunks come from the C heap, not from mmap of their own: the leak checker of the test builds
// scans heap blocks for the pointers these objects hold (a reactor state holds its socket's
// pending operations). At 64 KiB a chunk stays below the heap's mmap threshold and holds ~380
// reactor states.
constexpr size_t kChunkSize = 64 * 1024;

}  // namespace

PackedBlocks::PackedBlocks(size_t size, size_t align)
    : align_(std::max(align, alignof(FreeBlock))),
      blockSize_((std::max(size, sizeof(FreeBlock)) + align_ - 1) & ~(align_ - 1)) {}

PackedBlocks::~PackedBlocks() {
  for (void* chunk : chunks_) ::operator delete (chunk, std::align_val_t{align_});
}

void* PackedBlocks::Get() {
  std::lock_guard lock(mu_);
  if (free_ != nullptr) {
    FreeBlock* block = free_;
    free_ = block->next;
    ++live_;
    return block;
  }
  if (next_ == nullptr || static_cast<size_t>(end_ - next_) < blockSize_) {
    chunks_.reserve(chunks_.size() + 1);
    auto* chunk = static_cast<std::byte*>(::operator new (kChunkSize, std::align_val_t{align_}));
    chunks_.push_back(chunk);
    next_ = chunk;
    end_ = chunk + kChunkSize;
  }
  void* block = next_;
  next_ += blockSize_;
  ++live_;
  return block;
}

void PackedBlocks::Put(void* block) {
  if (block == nullptr) return;
  std::lock_guard lock(mu_);
  free_ = new (block) FreeBlock{free_};
  --live_;
}

size_t PackedBlocks::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

}  // namespace tessik::pool
