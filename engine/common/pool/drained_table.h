#pragma once
// Hash tables give back the room a burst grew them to once it has gone.
//
// A table keeps its largest size: one that thousands of open connections grew holds that
// array for the life of the process after they have closed, large enough that it often sits in
// pages of its own, which go back as soon as it is freed.

#include <cstddef>

namespace tessik::pool {

// After an erase: a table grown past a small size and now less than an eighth full is rebuilt
// to fit what it holds. Small tables stay as they are, so that one which a few connections
// fill and empty over and over never allocates for it; the eighth keeps the cost of a rebuild
// to a small share of the erases before it.
template <typename Table>
void ShrinkDrained(Table& table) {
  constexpr size_t kSmall = 64;
  const size_t room = table.bucket_count();
  if (room > kSmall && table.size() < room / 8) table.rehash(0);
}

}  // namespace tessik::pool
