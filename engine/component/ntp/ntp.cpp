#include "component/ntp/ntp.h"

#include <atomic>
#include <cstdint>

namespace tessik::ntp {

namespace {
std::atomic<int64_t> gOffsetNanos{0};
}  // namespace

std::chrono::system_clock::time_point Now() {
  const auto now = std::chrono::system_clock::now();
  const int64_t offset = gOffsetNanos.load(std::memory_order_relaxed);
  if (offset == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds(offset));
}

void SetOffset(std::chrono::nanoseconds offset) {
  gOffsetNanos.store(offset.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds GetOffset() {
  return std::chrono::nanoseconds(gOffsetNanos.load(std::memory_order_relaxed));
}

}  // namespace tessik::ntp
