#include "model/id_generator.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace tessik::app {

IdGenerator::IdGenerator(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

std::int64_t IdGenerator::nextId() {
  std::lock_guard lock(mutex_);
  std::int64_t now = clock_();
  if (now < lastMillis_) {
    throw std::runtime_error("Clock moved backwards. Refusing to generate id for " +
                             std::to_string(lastMillis_ - now) + " milliseconds");
  }
  if (now == lastMillis_) {
    sequence_ = (sequence_ + 1) & 0xFFF;
    if (sequence_ == 0) {
      // The sequence wrapped within one millisecond: wait for the next one.
      while (now <= lastMillis_) now = clock_();
    }
  } else {
    sequence_ = 0;
  }
  lastMillis_ = now;
  return ((now - kEpochMillis) << 22) | (1 << 12) | sequence_;
}

}  // namespace tessik::app
