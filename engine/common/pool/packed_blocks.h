#pragma once
// Fixed-size blocks for objects that stay allocated once made, packed into chunks of their own.
//
// Some objects outlive the connection they were made for: the reactor keeps each socket's
// per-descriptor state for the next socket, for the life of its worker. Made among a burst of
// connections' short-lived blocks, every such object keeps the heap page under it: after
// 5,000 idle clients had gone, their 840 KB of reactor state held about 6 MB of pages that
// trimming could not return. Packed here instead, they fill a few chunks and the pages the
// burst used go back whole. A block given back is reused for the next; chunks are
// freed only with the object.
//
// Thread-safe.

#include <cstddef>
#include <mutex>
#include <vector>

namespace tessik::pool {

class PackedBlocks {
 public:
  // Blocks of at least `size` bytes, aligned to `align` (a power of two).
  PackedBlocks(size_t size, size_t align);
  ~PackedBlocks();
  PackedBlocks(const PackedBlocks&) = delete;
  PackedBlocks& operator=(const PackedBlocks&) = delete;

  // Storage of one block; throws std::bad_alloc when no chunk can be had, as operator new.
  void* Get();
  // Gives back a block of this object's `Get`.
  void Put(void* block);

  // The size of a block as handed out (its stride in a chunk).
  size_t BlockSize() const { return blockSize_; }
  // Blocks handed out and not given back.
  size_t Live() const;

  // What the engine's reactors keep for each socket.
  static PackedBlocks& SocketStates();

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  const size_t align_;
  const size_t blockSize_;  // a multiple of align_
  mutable std::mutex mu_;  // guards the members below; held only to move a pointer
  std::vector<void*> chunks_;
  FreeBlock* free_ = nullptr;
  std::byte* next_ = nullptr;  // the unused rest of the newest chunk
  std::byte* end_ = nullptr;
  size_t live_ = 0;
};

}  // namespace tessik::pool
