#pragma once
// Atomic cells for settings and counters that change while traffic runs. Readers on any thread
// see the old or the new value, never a torn one. The zero value of each cell is ready to use.
// Bool and Int64 also read and write their configuration forms (JSON and YAML); a decoding
// error leaves the cell as it was.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace YAML {
class Node;
}

namespace tessik::atomic {

class Bool {
 public:
  constexpr Bool() = default;
  constexpr explicit Bool(bool value) : value_(value) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const { return value_.load(); }
  void Store(bool value) { value_.store(value); }
  bool Swap(bool value) { return value_.exchange(value); }
  bool CompareAndSwap(bool old, bool value) { return value_.compare_exchange_strong(old, value); }

  // "true" or "false".
  std::string String() const;
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  YAML::Node MarshalYAML() const;
  Status UnmarshalYAML(const YAML::Node& node);

 private:
  std::atomic<bool> value_{false};
};

class Int32 {
 public:
  constexpr Int32() = default;
  constexpr explicit Int32(int32_t value) : value_(value) {}
  Int32(const Int32&) = delete;
  Int32& operator=(const Int32&) = delete;

  int32_t Load() const { return value_.load(); }
  void Store(int32_t value) { value_.store(value); }
  // Returns the new value.
  int32_t Add(int32_t delta) { return value_.fetch_add(delta) + delta; }
  int32_t Swap(int32_t value) { return value_.exchange(value); }
  bool CompareAndSwap(int32_t old, int32_t value) {
    return value_.compare_exchange_strong(old, value);
  }

 private:
  std::atomic<int32_t> value_{0};
};

class Int64 {
 public:
  constexpr Int64() = default;
  constexpr explicit Int64(int64_t value) : value_(value) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  int64_t Load() const { return value_.load(); }
  void Store(int64_t value) { value_.store(value); }
  // Returns the new value.
  int64_t Add(int64_t delta) { return value_.fetch_add(delta) + delta; }
  int64_t Swap(int64_t value) { return value_.exchange(value); }
  bool CompareAndSwap(int64_t old, int64_t value) {
    return value_.compare_exchange_strong(old, value);
  }

  // Decimal text.
  std::string String() const;
  std::string MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  YAML::Node MarshalYAML() const;
  Status UnmarshalYAML(const YAML::Node& node);

 private:
  std::atomic<int64_t> value_{0};
};

// An enumeration whose values fit a signed 32-bit integer.
template <typename E>
requires std::is_enum_v<E>
class Int32Enum {
 public:
  constexpr Int32Enum() = default;
  constexpr explicit Int32Enum(E value) : value_(static_cast<int32_t>(value)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  E Load() const { return static_cast<E>(value_.load()); }
  void Store(E value) { value_.store(static_cast<int32_t>(value)); }

 private:
  std::atomic<int32_t> value_{0};
};

inline Bool NewBool(bool value) {
  return Bool(value);
}
inline Int32 NewInt32(int32_t value) {
  return Int32(value);
}
inline Int64 NewInt64(int64_t value) {
  return Int64(value);
}
template <typename E>
Int32Enum<E> NewInt32Enum(E value) {
  return Int32Enum<E>(value);
}

}  // namespace tessik::atomic
