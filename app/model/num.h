#pragma once

#include <cstdint>

namespace tessik::app {

// A JSON number kept as it came: an integer stays an integer, a fraction a double. An integer
// equals a double of the same value (1 == 1.0) and hashes alike.
class Num {
 public:
  constexpr Num() = default;
  constexpr Num(std::int64_t v) : int_(v) {}              // NOLINT: numbers convert implicitly
  constexpr Num(int v) : int_(v) {}                       // NOLINT
  constexpr Num(double v) : isInt_(false), double_(v) {}  // NOLINT

  constexpr bool isInt() const { return isInt_; }
  constexpr std::int64_t asInt() const { return int_; }
  constexpr double asDouble() const { return isInt_ ? static_cast<double>(int_) : double_; }

 private:
  bool isInt_ = true;
  std::int64_t int_ = 0;
  double double_ = 0;
};

}  // namespace tessik::app
