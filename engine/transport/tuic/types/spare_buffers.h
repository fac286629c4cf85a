#pragma once
// Packet buffers handed back by the thread that drained a queue, for the thread that fills it:
// a fresh buffer of a relayed packet's size is past the allocator's per-thread cache, and one
// made on one thread and freed on the other costs both threads the allocator's shared lock.
// Guarded by the queue's own lock.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessik::tuic {

struct SpareBuffers {
  static constexpr size_t kMax = 256;
  static constexpr size_t kMaxCapacity = 4096;
  std::vector<std::vector<uint8_t>> kept;

  // Keeps the storage of `bytes` (left empty) when there is room and it is a packet's size.
  void Keep(std::vector<uint8_t>& bytes) {
    const size_t capacity = bytes.capacity();
    if (kept.size() >= kMax || capacity == 0 || capacity > kMaxCapacity) return;
    bytes.clear();
    kept.push_back(std::move(bytes));
  }
  // A kept buffer (empty) into `bytes`, when one is kept; `bytes` is left as it is otherwise.
  void TakeInto(std::vector<uint8_t>& bytes) {
    if (kept.empty()) return;
    bytes = std::move(kept.back());
    kept.pop_back();
  }
};

}  // namespace tessik::tuic
