// The shared pacer on an injected clock and rate: budget, burst, waits and saturation.

#include "component/quic/pacer.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessik::quic::pacer_test {
namespace {

constexpr int64_t kMs = 1'000'000;

int64_t ReadRate(const void* p) {
  return *static_cast<const int64_t*>(p);
}

TEST(QuicPacer, BudgetBurstAndWait) {
  int64_t rate = 12'500'000;
  Pacer p(&rate, &ReadRate);
  EXPECT_EQ(p.MaxBurstSize(), 25'000);     // 2 ms at the rate, above 10 × 1252
  EXPECT_EQ(p.Budget(123 * kMs), 25'000);  // nothing sent yet: the burst limit
  EXPECT_EQ(p.TimeUntilSend(), 0);

  // A packet larger than the budget leaves 0, never a negative budget.
  p.SentPacket(10 * kMs, 30'000);
  EXPECT_EQ(p.Budget(10 * kMs), 0);
  EXPECT_EQ(p.Budget(10 * kMs + 100'000), 1250);  // 0.1 ms at 12.5 MB/s

  // 1,000,000 bytes/s: 1252 bytes take 1.252 ms.
  rate = 1'000'000;
  EXPECT_EQ(p.TimeUntilSend(), 10 * kMs + 1'252'000);

  // Short by one byte at a very high rate: still 1 ms.
  rate = 10'000'000'000;
  p.SentPacket(20 * kMs, p.Budget(20 * kMs) - 1251);
  EXPECT_EQ(p.TimeUntilSend(), 21 * kMs);

  // A very long idle time at a very high rate ends at the burst limit, not in an overflow.
  rate = std::numeric_limits<int64_t>::max();
  int64_t burst = p.MaxBurstSize();
  EXPECT_GT(burst, int64_t{1} << 40);
  EXPECT_EQ(p.Budget(int64_t{1} << 62), burst);

  // A smaller datagram lowers the burst floor.
  rate = 1'000'000;
  p.SetMaxDatagramSize(1200);
  EXPECT_EQ(p.MaxBurstSize(), 12'000);
}

TEST(QuicPacer, NoLimitAndNoRate) {
  // A negative rate (no estimate yet): no pacing limit.
  int64_t rate = -1;
  Pacer p(&rate, &ReadRate);
  p.SentPacket(30 * kMs, 1'000'000);
  EXPECT_EQ(p.TimeUntilSend(), 0);
  EXPECT_GT(p.Budget(30 * kMs), int64_t{1} << 40);

  // A rate of 0 never refills, and asks to be looked at again in 1 ms (no division by 0).
  rate = 0;
  p.SentPacket(40 * kMs, 12'520);
  EXPECT_EQ(p.Budget(50 * kMs), 0);
  EXPECT_EQ(p.TimeUntilSend(), 41 * kMs);
}

}  // namespace
}  // namespace tessik::quic::pacer_test
