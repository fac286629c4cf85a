#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "model/record.h"

namespace tessik::app {

// A list with a capacity that drops its oldest items (the last 1000 log lines, 30 traffic
// samples). A capacity of 0 means no limit. It has no value equality of its own: records and
// providers holding one compare it as the same object.
//
// The providers change a list by copying it and appending to the copy, many times a second
// while connections are pushed, so copies share their items: the items sit in fixed-size chunks
// that are only ever appended to, and a list is a window (first item, count) over a run of
// chunks. Copying a list copies a few chunk pointers. Appending writes into the last chunk in
// place when this list is the one that filled it, which no other window can see because each
// reads only up to its own count; a list appending after another copy already did copies that
// one chunk first. Like the containers that hold them, lists belong to one thread.
template <class T>
class BoundedList {
 public:
  explicit BoundedList(std::size_t capacity = 0)
      : capacity_(capacity), chunkSize_(capacity != 0 && capacity < kChunk ? capacity : kChunk) {}
  template <class It>
  BoundedList(std::size_t capacity, It first, It last) : BoundedList(capacity) {
    for (; first != last; ++first) add(*first);
  }

  void add(T item) {
    const std::size_t end = first_ + size_;
    const std::size_t filled = end - (chunks_.empty() ? 0 : (chunks_.size() - 1) * chunkSize_);
    if (chunks_.empty() || filled == chunkSize_) {
      chunks_.push_back(newChunk());
    } else if (chunks_.back()->size() != filled) {
      // Another copy of this list appended here first: its items stay its own.
      auto copy = newChunk();
      copy->insert(copy->end(), chunks_.back()->begin(),
                   chunks_.back()->begin() + static_cast<std::ptrdiff_t>(filled));
      chunks_.back() = std::move(copy);
    }
    chunks_.back()->push_back(std::move(item));
    ++size_;
    while (capacity_ != 0 && size_ > capacity_) {
      ++first_;
      --size_;
      if (first_ == chunkSize_) {
        chunks_.erase(chunks_.begin());
        first_ = 0;
      }
    }
  }
  // A copy with the item appended: the way the providers change their list.
  BoundedList added(T item) const {
    BoundedList copy = *this;
    copy.add(std::move(item));
    return copy;
  }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const {
    const std::size_t at = first_ + i;
    return (*chunks_[at / chunkSize_])[at % chunkSize_];
  }
  const T& back() const { return (*this)[size_ - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const BoundedList* list, std::size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[i_ + n]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return {list_, i_++}; }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) { return {list_, i_--}; }
    const_iterator& operator+=(difference_type n) { return i_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.i_ <=> b.i_;
    }

   private:
    const BoundedList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  using Chunk = std::vector<T>;
  static constexpr std::size_t kChunk = 64;

  // Reserved in full, so that appending never moves the items other copies read.
  std::shared_ptr<Chunk> newChunk() const {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(chunkSize_);
    return chunk;
  }

  std::size_t capacity_;
  std::size_t chunkSize_;
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::size_t first_ = 0;  // the first item's place in chunks_.front()
  std::size_t size_ = 0;
};

template <class T>
struct ValueTraits<BoundedList<T>> {
  static std::string name() { return "BoundedList<" + ValueTraits<T>::name() + ">"; }
  static bool eq(const BoundedList<T>& a, const BoundedList<T>& b) { return &a == &b; }
  static std::size_t hash(const BoundedList<T>& v) { return std::hash<const void*>()(&v); }
  static void text(std::string& out, const BoundedList<T>& v) {
    out += "BoundedList(capacity: " + std::to_string(v.capacity()) +
           ", length: " + std::to_string(v.size()) + ")";
  }
};

}  // namespace tessik::app
