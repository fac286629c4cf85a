#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "model/record.h"

namespace tessik::app {

// A list with a capacity that drops its oldest items (the last 1000 log lines, 30 traffic
// samples). A capacity of 0 means no limit. It has no value equality of its own: records and
// providers holding one compare it as the same object.
template <class T>
class BoundedList {
 public:
  explicit BoundedList(std::size_t capacity = 0) : capacity_(capacity) {}
  template <class It>
  BoundedList(std::size_t capacity, It first, It last) : capacity_(capacity) {
    for (; first != last; ++first) add(*first);
  }

  void add(T item) {
    items_.push_back(std::move(item));
    while (capacity_ != 0 && items_.size() > capacity_) items_.pop_front();
  }
  // A copy with the item appended: the way the providers change their list.
  BoundedList added(T item) const {
    BoundedList copy = *this;
    copy.add(std::move(item));
    return copy;
  }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  const T& back() const { return items_.back(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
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
