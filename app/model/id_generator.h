#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace tessik::app {

// Time-ordered 64-bit ids for profiles, scripts and rules: milliseconds since 2024-01-01 UTC
// shifted left by 22, the bit 4096, and a 12-bit sequence within the millisecond. Ids pass 2^53,
// so they are kept as 64-bit integers everywhere (JSON included).
class IdGenerator {
 public:
  using Clock = std::function<std::int64_t()>;  // epoch milliseconds
  static constexpr std::int64_t kEpochMillis = 1704067200000;

  explicit IdGenerator(Clock clock = {});

  // Raises std::runtime_error "Clock moved backwards. Refusing to generate id for N
  // milliseconds" when the clock is behind the last millisecond used.
  std::int64_t nextId();

 private:
  Clock clock_;
  std::mutex mutex_;  // guards the two fields below; taken by nextId only
  std::int64_t lastMillis_ = -1;
  std::int64_t sequence_ = 0;
};

}  // namespace tessik::app
