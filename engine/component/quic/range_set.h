#pragma once
// A set of disjoint half-open ranges [start, end) of 64-bit integers: received packet
// numbers, stream bytes acknowledged or to be sent again.

#include <cstdint>
#include <iterator>
#include <map>

namespace tessik::quic {

class RangeSet {
 public:
  void Insert(uint64_t start, uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        if (prev->second >= end) return;
        // Most inserts (the next packet number, the next bytes) extend a range: it grows in
        // place, without a node made and another freed.
        if (it == ranges_.end() || it->first > end) {
          prev->second = end;
          return;
        }
        start = prev->first;
        it = prev;
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      if (it->second > end) end = it->second;
      it = ranges_.erase(it);
    }
    ranges_.emplace_hint(it, start, end);
  }
  void Remove(uint64_t start, uint64_t end) {
    if (start >= end || ranges_.empty()) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first < end) {
      uint64_t s = it->first, e = it->second;
      if (e <= start) {
        ++it;
        continue;
      }
      if (s < start) {
        // The range keeps its head: cut in place.
        it->second = start;
        if (e > end) {
          ranges_.emplace_hint(std::next(it), end, e);
          break;
        }
        ++it;
        continue;
      }
      it = ranges_.erase(it);
      if (e > end) {
        ranges_.emplace_hint(it, end, e);
        break;
      }
    }
  }
  bool Contains(uint64_t v) const {
    auto it = ranges_.upper_bound(v);
    if (it == ranges_.begin()) return false;
    return std::prev(it)->second > v;
  }
  bool Empty() const { return ranges_.empty(); }
  size_t Size() const { return ranges_.size(); }
  void Clear() { ranges_.clear(); }
  // The end of the range that starts at or before `from` and covers it, else `from`.
  uint64_t ContiguousEnd(uint64_t from) const {
    auto it = ranges_.upper_bound(from);
    if (it == ranges_.begin()) return from;
    --it;
    return it->second > from ? it->second : from;
  }
  void DropBelow(uint64_t v) { Remove(0, v); }
  void DropFirst() {
    if (!ranges_.empty()) ranges_.erase(ranges_.begin());
  }
  const std::map<uint64_t, uint64_t>& Ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace tessik::quic
