// The Brutal sender on an injected clock: its window, the ack-rate slots and its pacer.

#include "transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tessik::transport::hysteria::congestion {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// One event at `time` with `acked` acknowledged and `lost` lost packets.
void Event(BrutalSender& s, int64_t time, size_t acked, size_t lost) {
  std::vector<quic::AckedPacketInfo> a(acked, quic::AckedPacketInfo{1, 1200, 0});
  std::vector<quic::LostPacketInfo> l(lost, quic::LostPacketInfo{2, 1200});
  s.OnCongestionEventEx(0, time, a, l);
}

TEST(BrutalSender, TheWindowIsOneAndAHalfBdpAtTheCompensatedRate) {
  quic::RttStats rtt;
  BrutalSender s(1'250'000);
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no RTT yet, whatever the rate
  rtt.Update(100'000'000, 0, true);
  EXPECT_EQ(s.GetCongestionWindow(), 187'500);
  EXPECT_TRUE(s.CanSend(187'499));
  EXPECT_FALSE(s.CanSend(187'500));
  // The worst ack rate counts as 0.8: the window grows by 1.25 times at most.
  Event(s, 10 * kSecond, 30, 70);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.GetCongestionWindow(), 234'375);
  EXPECT_EQ(s.Bandwidth(), 1'562'500);
}

TEST(BrutalSender, TheAckRateCountsFiveSecondsOfSlotsOnceFiftyPacketsWereSeen) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int64_t, size_t, size_t>> events;  // second, acked, lost
    double ackRate;
  };
  const std::vector<Case> cases = {
      {"49 samples: not yet measured", {{100, 40, 9}}, 1.0},
      {"50 samples: 40 of 50", {{100, 40, 10}}, 0.8},
      {"90 of 100", {{100, 45, 5}, {101, 45, 5}}, 0.9},
      {"the same second adds up", {{100, 20, 5}, {100, 25, 0}}, 0.9},
      // Second 105 uses the slot of second 100: its counts are dropped, not added.
      {"a slot reused five seconds later", {{100, 10, 40}, {105, 50, 0}}, 1.0},
      // Slots older than five seconds before the event are left out of the sum.
      {"old slots are left out", {{100, 0, 60}, {103, 0, 0}, {107, 60, 0}}, 1.0},
      {"within five seconds they count", {{103, 0, 20}, {107, 80, 0}}, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrutalSender s(1'000'000);
    for (auto [second, acked, lost] : c.events) Event(s, second * kSecond + 7, acked, lost);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.ackRate);
  }
}

TEST(BrutalSender, ThePacerSpreadsPacketsAtTheRate) {
  BrutalSender s(1'000'000);
  // 10 datagrams are more than 2 ms at 1 MB/s (2000 bytes).
  EXPECT_EQ(s.Pacer().Budget(5 * kSecond), 12'520);
  EXPECT_TRUE(s.HasPacingBudget(5 * kSecond));
  int64_t t = 5 * kSecond;
  for (int i = 0; i < 10; ++i) s.OnPacketSent(t, 0, i, 1252, true);
  EXPECT_EQ(s.Pacer().Budget(t), 0);
  EXPECT_FALSE(s.HasPacingBudget(t));
  EXPECT_EQ(s.TimeUntilSend(0), t + 1'252'000);
  EXPECT_TRUE(s.HasPacingBudget(t + 1'252'000));
  // A packet larger than the budget leaves none, never a negative one.
  s.OnPacketSent(t + 1'000'000, 0, 11, 5000, true);
  EXPECT_EQ(s.Pacer().Budget(t + 1'000'000), 0);

  // Short by one byte at a very high rate: still the minimum wait of 1 ms.
  BrutalSender fast(1'000'000'000'000);
  fast.OnPacketSent(kSecond, 0, 1, fast.Pacer().Budget(kSecond) - 1251, true);
  EXPECT_EQ(fast.TimeUntilSend(0), kSecond + 1'000'000);
  // Long silence at that rate: the rate × time product leaves 64 bits, and the budget is the
  // burst of 2 ms, not a wrapped-around figure.
  EXPECT_EQ(fast.Pacer().Budget(kSecond + 100'000 * kSecond), 2'000'000'000);
}

TEST(BrutalSender, ASmallerDatagramSizeIsAccepted) {
  BrutalSender s(1'000'000);
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.Pacer().Budget(kSecond), 14'000);
  s.SetMaxDatagramSize(1200);
  EXPECT_EQ(s.Pacer().Budget(kSecond), 12'000);
  // A rate of 0 gives no window once an RTT is known, and no division by zero.
  quic::RttStats rtt;
  rtt.Update(50'000'000, 0, true);
  BrutalSender none(0);
  none.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(none.GetCongestionWindow(), 0);
  EXPECT_FALSE(none.CanSend(0));
  none.OnPacketSent(kSecond, 0, 1, 12'520, true);
  EXPECT_EQ(none.TimeUntilSend(0), kSecond + 1'000'000);
}

}  // namespace
}  // namespace tessik::transport::hysteria::congestion
