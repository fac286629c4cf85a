#include "common/net/burst_trim.h"

#include <malloc.h>

#include <system_error>
#include <thread>

namespace tessik::net {

BurstTrim::BurstTrim(std::function<void()> trim) : trim_(std::move(trim)) {
  if (!trim_) trim_ = [this] { TrimWhenQuiet(); };
}

void BurstTrim::TrimWhenQuiet() {
  if (trimming_.exchange(true)) return;
  // A thread that cannot start costs only the memory it would have returned.
  try {
    std::thread([this] {
      // Under churn that never pauses, the trim comes after a bounded wait all the same (marks
      // of setups passed meanwhile join this trim).
      uint64_t seen = activity_.load(std::memory_order_relaxed);
      for (int round = 0; round < 10; ++round) {
        std::this_thread::sleep_for(kQuiet);
        uint64_t now = activity_.load(std::memory_order_relaxed);
        if (now == seen) break;
        seen = now;
      }
      ::malloc_trim(0);
      trimming_.store(false);
    }).detach();
  } catch (const std::system_error&) {
    trimming_.store(false);
  }
}

BurstTrim& BurstTrim::Connections() {
  // Leaked: connections may still close while statics are destroyed at exit.
  static BurstTrim* const counter = new BurstTrim();
  return *counter;
}

void BurstTrim::Opened() {
  int64_t now = live_.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void BurstTrim::SetUp() {
  activity_.fetch_add(1, std::memory_order_relaxed);
  uint64_t now = setups_.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t last = setupsAtTrim_.load(std::memory_order_relaxed);
  if (now - last < static_cast<uint64_t>(kMinBurst)) return;
  // Whoever moves the mark trims; the others see the new mark.
  if (!setupsAtTrim_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  trim_();
}

void BurstTrim::Closed() {
  activity_.fetch_add(1, std::memory_order_relaxed);
  int64_t now = live_.fetch_sub(1, std::memory_order_relaxed) - 1;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  if (peak < kMinBurst || now > peak / 4) return;
  // Whoever lowers the peak to the present count trims; the others see the lower peak.
  if (!peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed)) return;
  trim_();
}

}  // namespace tessik::net
