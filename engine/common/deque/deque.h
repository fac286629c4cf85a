#pragma once
// `Deque`: a double-ended queue on a power-of-two ring that doubles when full and halves
// when a quarter full. Every slot it gives up is reset to an empty T, so the ring never
// keeps a popped item (a connection, a buffer) alive.
//
// No lock of its own: a deque shared by threads is guarded by its owner's lock.
// Popping an empty deque or naming a position outside it is a caller error: it throws
// std::out_of_range with the messages below, which nothing is expected to catch. Owners
// test `Len` first.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessik::deque {

template <typename T>
class Deque {
 public:
  Deque() = default;

  void PushBack(T item) {
    GrowIfFull();
    buf_[tail_] = std::move(item);
    tail_ = Next(tail_);
    ++count_;
  }

  T PopFront() {
    if (count_ <= 0) throw std::out_of_range("deque: PopFront() called on empty queue");
    T item = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    --count_;
    ShrinkIfExcess();
    return item;
  }

  T PopBack() {
    if (count_ <= 0) throw std::out_of_range("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T item = std::exchange(buf_[tail_], T{});
    --count_;
    ShrinkIfExcess();
    return item;
  }

  int Len() const { return count_; }
  // Length of the ring: 0 before the first item, then a power of two of at least 8.
  int Cap() const { return static_cast<int>(len_); }

  // Empties every occupied slot; the ring keeps its length.
  void Clear() {
    if (count_ <= 0) return;
    for (int i = 0, at = head_; i < count_; ++i, at = Next(at)) buf_[at] = T{};
    head_ = tail_ = count_ = 0;
  }

  // Exchanges the items at two positions counted from the front.
  void Swap(int i, int j) {
    CheckRange(i);
    CheckRange(j);
    if (i == j) return;
    using std::swap;
    swap(buf_[Index(i)], buf_[Index(j)]);
  }

 private:
  int Next(int i) const { return (i + 1) & static_cast<int>(len_ - 1); }
  int Prev(int i) const { return (i - 1) & static_cast<int>(len_ - 1); }
  int Index(int position) const { return (head_ + position) & static_cast<int>(len_ - 1); }

  void CheckRange(int position) const {
    if (position < 0 || position >= count_) {
      throw std::out_of_range("deque: index out of range " + std::to_string(position) +
                              " with length " + std::to_string(count_));
    }
  }

  void GrowIfFull() {
    if (static_cast<size_t>(count_) != len_) return;
    if (len_ == 0) {
      if (minCap_ == 0) minCap_ = kMinCapacity;
      buf_ = std::make_unique<T[]>(minCap_);
      len_ = minCap_;
      return;
    }
    Resize(len_ * 2);
  }

  void ShrinkIfExcess() {
    if (len_ > minCap_ && static_cast<size_t>(count_) * 4 == len_) {
      Resize(static_cast<size_t>(count_) * 2);
    }
  }

  void Resize(size_t newLen) {
    auto fresh = std::make_unique<T[]>(newLen);
    for (int i = 0, at = head_; i < count_; ++i, at = Next(at)) fresh[i] = std::move(buf_[at]);
    buf_ = std::move(fresh);
    len_ = newLen;
    head_ = 0;
    tail_ = count_ & static_cast<int>(len_ - 1);
  }

  static constexpr size_t kMinCapacity = 8;

  std::unique_ptr<T[]> buf_;
  size_t len_ = 0;  // ring length
  int head_ = 0;    // front item
  int tail_ = 0;    // slot the next PushBack fills; equals head_ when empty or full
  int count_ = 0;
  size_t minCap_ = 0;
};

}  // namespace tessik::deque
