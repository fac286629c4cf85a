#pragma once
// An atomically swapped reference to an immutable cell holding a T. A store never changes a cell in
// place: it makes a new cell and swings the reference, so a reader keeps a consistent value. The
// zero value holds no cell and reads as T's zero value.
//
// The JSON and YAML members need <nlohmann/json.hpp> and <yaml-cpp/yaml.h> where they are
// called; this header stays light for the many cells that never use them.

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace YAML {
class Node;
}

namespace tessik::atomic {

template <typename T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T value) : cell_(std::make_shared<const T>(std::move(value))) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  // The current value, or T's zero value without a cell.
  T Load() const {
    auto cell = Cell();
    return cell ? *cell : T{};
  }
  // The current value and whether a cell exists (a stored zero value counts).
  std::pair<T, bool> LoadOk() const {
    auto cell = Cell();
    return cell ? std::pair<T, bool>(*cell, true) : std::pair<T, bool>(T{}, false);
  }
  void Store(T value) {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    cell_.swap(fresh);
  }
  // Replaces the value with `value` when it equals `old` (no cell counts as T's zero value).
  bool CompareAndSwap(const T& old, T value) requires std::equality_comparable<T> {
    auto fresh = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> replaced;  // released after the lock
    std::lock_guard lock(mu_);
    if (!(cell_ ? *cell_ == old : T{} == old)) return false;
    replaced = std::exchange(cell_, std::move(fresh));
    return true;
  }

  // JSON of the value (T's zero value without a cell; null for a pointer-like T without one).
  template <typename J = nlohmann::json>
  std::string MarshalJSON() const {
    auto cell = Cell();
    if constexpr (kPointerLike) {
      // An empty pointer has no JSON form of its own; what it points to has.
      if (!cell || !*cell) return "null";
      return J(**cell).dump();
    } else {
      return J(cell ? *cell : T{}).dump();
    }
  }
  // Decodes into a fresh T and stores it; on an error the cell is untouched.
  template <typename J = nlohmann::json>
  Status UnmarshalJSON(std::string_view text) {
    try {
      T value = J::parse(text.begin(), text.end()).template get<T>();
      Store(std::move(value));
      return {};
    } catch (const std::exception& e) {
      return Fail(std::string("json: ") + e.what());
    }
  }
  template <typename Node = YAML::Node>
  Node MarshalYAML() const {
    return Node(Load());
  }
  template <typename Node = YAML::Node>
  Status UnmarshalYAML(const Node& node) {
    try {
      Store(node.template as<T>());
      return {};
    } catch (const std::exception& e) {
      return Fail(std::string("yaml: ") + e.what());
    }
  }

 private:
  static constexpr bool kPointerLike =
      std::is_pointer_v<T> || std::is_constructible_v<T, std::nullptr_t>;
  std::shared_ptr<const T> Cell() const {
    std::lock_guard lock(mu_);
    return cell_;
  }

  // A short lock rather than std::atomic<std::shared_ptr>: the same guarantee (a reader gets
  // the old or the new cell, never a torn one) in a form the thread sanitizer understands.
  // Only references are swapped under it; cells are freed outside it.
  mutable std::mutex mu_;
  std::shared_ptr<const T> cell_;
};

template <typename T>
TypedValue<T> NewTypedValue(T value) {
  return TypedValue<T>(std::move(value));
}

}  // namespace tessik::atomic
