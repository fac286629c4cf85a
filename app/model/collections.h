#pragma once

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tessik::app {

// A map that keeps its keys in insertion order: selected proxies, hosts and DNS policies are
// written back in the order the user (or the document) gave them. The maps the app keeps are
// small, so lookups walk the entries. Equality ignores the order (see record.h).
template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& e : entries) insertOrAssign(e.first, e.second);
  }

  const V* find(const K& key) const {
    for (const auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key in place, so the key keeps its position.
  void insertOrAssign(K key, V value) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // For sources whose keys are already unique (a decoded JSON object).
  void appendUnique(K key, V value) { entries_.emplace_back(std::move(key), std::move(value)); }
  bool erase(const K& key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const value_type& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<value_type> entries_;
};

// A set in insertion order (the unfolded groups of a profile are written back as they came).
template <class T>
class OrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> items) {
    for (const auto& i : items) insert(i);
  }

  bool contains(const T& item) const {
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }
  bool insert(T item) {
    if (contains(item)) return false;
    items_.push_back(std::move(item));
    return true;
  }
  bool erase(const T& item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

}  // namespace tessik::app
