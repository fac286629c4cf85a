// The earlier BBR sender on an injected clock: its pacing rate, windowed filter, bandwidth
// sampler, mode and recovery machines.

#include "transport/tuic/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "log/log.h"

namespace tessik::transport::tuic::congestion {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(BbrV1WindowedFilter, KeepsTheBestWithinTheWindow) {
  WindowedFilter f(10);
  f.Update(100, 1);
  f.Update(50, 2);
  EXPECT_EQ(f.GetBest(), 100u);
  f.Update(60, 5);
  EXPECT_EQ(f.GetBest(), 100u);
  // Past the window the best ages out and the later samples move up.
  f.Update(10, 12);
  EXPECT_EQ(f.GetBest(), 60u);
  f.Update(200, 13);
  EXPECT_EQ(f.GetBest(), 200u);
  // Every estimate older than the window: all three start again.
  f.Update(7, 40);
  EXPECT_EQ(f.GetBest(), 7u);
}

TEST(BbrV1Sampler, SamplesFromTheLastAcknowledgedPacket) {
  BandwidthSampler s;
  // Sent before anything was acknowledged: no reference, an invalid sample.
  s.OnPacketSent(1 * kMs, 1, 1000, 1000, true);
  BandwidthSample first = s.OnPacketAcked(2 * kMs, 1);
  EXPECT_EQ(first.bandwidth, 0u);
  EXPECT_EQ(first.rtt, quic::kInfiniteRtt);
  EXPECT_FALSE(first.stateAtSend.isValid);
  EXPECT_FALSE(first.stateAtSend.isAppLimited);

  // 10,000 bytes sent over 1 ms and acknowledged over 1 ms: 80 Mbit/s, RTT 1 ms.
  s.OnPacketSent(2 * kMs, 2, 10'000, 10'000, true);
  BandwidthSample second = s.OnPacketAcked(3 * kMs, 2);
  EXPECT_EQ(second.bandwidth, 80'000'000u);
  EXPECT_EQ(second.rtt, 1 * kMs);
  EXPECT_TRUE(second.stateAtSend.isValid);

  // Unknown packets (never sent, acknowledged twice, not retransmittable) give nothing.
  EXPECT_FALSE(s.OnPacketAcked(4 * kMs, 2).stateAtSend.isValid);
  s.OnPacketSent(4 * kMs, 3, 500, 500, false);
  EXPECT_FALSE(s.OnPacketAcked(5 * kMs, 3).stateAtSend.isValid);

  // A lost packet's bytes count as lost, once; records go with the losses and acks.
  s.OnPacketSent(5 * kMs, 5, 700, 700, true);
  s.OnPacketSent(5 * kMs, 9, 800, 1500, true);
  EXPECT_EQ(s.Records(), 2u);
  s.OnCongestionEvent(9);
  s.OnCongestionEvent(9);
  EXPECT_EQ(s.totalBytesLost, 800);
  EXPECT_TRUE(s.OnPacketAcked(6 * kMs, 5).stateAtSend.isValid);
  EXPECT_EQ(s.Records(), 0u);
  EXPECT_EQ(s.totalBytesAcked, 11'700);
}

// A sender on an injected clock, fed the way the connection feeds it.
struct Driver {
  explicit Driver(int64_t window) : sender(1252, window, 12'800'000) {}
  void Send(int64_t pn, int64_t t, int64_t bytes, int64_t inFlight) {
    sender.OnPacketSent(t, inFlight, pn, bytes, true);
  }
  void Event(int64_t t, std::vector<int64_t> acked, std::vector<int64_t> lost = {},
             int64_t priorInFlight = 0) {
    std::vector<quic::AckedPacketInfo> a;
    for (int64_t pn : acked) a.push_back({pn, 1000, 0});
    std::vector<quic::LostPacketInfo> l;
    for (int64_t pn : lost) l.push_back({pn, 1000});
    sender.OnCongestionEventEx(priorInFlight, t, a, l);
  }
  bbrSender sender;
};

TEST(BbrV1Sender, TargetWindowIsTheGainTimesTheBdp) {
  Driver d(498'000);
  d.Send(1, 1 * kMs, 1000, 1000);
  d.Event(51 * kMs, {1});
  d.Send(2, 52 * kMs, 1000, 1000);
  d.Event(102 * kMs, {2});
  EXPECT_EQ(d.sender.MinRtt(), 50 * kMs);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 500'000);
  quic::RttStats rtt;
  rtt.Update(50 * kMs, 0, true);
  d.sender.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(d.sender.BandwidthEstimate(), 80'000'000u);
  EXPECT_EQ(d.sender.TargetWindow(2.0), 1'000'000);
  EXPECT_EQ(d.sender.Pacer().Rate(), 12'500'000);
  // Without an estimate (no RTT statistics) the window is not limited by pacing.
  d.sender.SetRTTStatsProvider(nullptr);
  EXPECT_EQ(d.sender.BandwidthEstimate(), quic::kInfiniteBandwidth);
  EXPECT_EQ(d.sender.Pacer().Rate(), -1);
  EXPECT_TRUE(d.sender.HasPacingBudget(103 * kMs));
}

TEST(BbrV1Sender, AckAggregationExpectsWhatTheBestBandwidthDelivers) {
  Driver d(100'000);
  d.Send(1, 1 * kMs, 1000, 1000);
  d.Event(2 * kMs, {1});
  d.Send(2, 2 * kMs, 1000, 1000);
  // 1000 bytes over 1 ms each way: 8 Mbit/s; ten times the bytes give 80 Mbit/s.
  d.Event(3 * kMs, {2});
  EXPECT_EQ(d.sender.MaxBandwidth(), 8'000'000u);
  Driver e(100'000);
  e.Send(1, 1 * kMs, 1000, 1000);
  e.Event(2 * kMs, {1});
  e.sender.OnPacketSent(2 * kMs, 10'000, 2, 10'000, true);
  std::vector<quic::AckedPacketInfo> a = {{2, 10'000, 0}};
  e.sender.OnCongestionEventEx(0, 3 * kMs, a, {});
  ASSERT_EQ(e.sender.MaxBandwidth(), 80'000'000u);
  // An epoch started 10 ms ago expects 100,000 bytes.
  e.sender.SetAggregationEpoch(100 * kMs, 100'000);
  EXPECT_EQ(e.sender.UpdateAckAggregation(110 * kMs, 5000), 0);  // not above: a new epoch
  e.sender.SetAggregationEpoch(100 * kMs, 100'001);
  EXPECT_EQ(e.sender.UpdateAckAggregation(110 * kMs, 5000), 5001);
}

TEST(BbrV1Sender, InvalidFirstSamplesFeedZeroBandwidth) {
  Driver d(100'000);
  d.Send(1, 1 * kMs, 1000, 1000);
  d.Send(2, 2 * kMs, 1000, 2000);
  d.Event(20 * kMs, {1, 2});
  EXPECT_EQ(d.sender.MaxBandwidth(), 0u);
  EXPECT_EQ(d.sender.MinRtt(), 0);
  EXPECT_EQ(d.sender.RoundTripCount(), 1);
}

TEST(BbrV1Sender, ThreeRoundsWithoutGrowthEndStartup) {
  quic::RttStats rtt;
  rtt.Update(100 * kMs, 0, true);
  Driver d(100'000);
  d.sender.SetRTTStatsProvider(&rtt);
  for (int64_t pn = 1; pn <= 6; ++pn) d.Send(pn, pn * kMs, 1000, 1'000'000);
  // However close together, each event acknowledging a higher number starts a round.
  for (int64_t pn = 1; pn <= 3; ++pn) {
    d.Event(10 * kMs + pn, {pn});
    EXPECT_EQ(d.sender.RoundTripCount(), pn);
    EXPECT_EQ(d.sender.Mode(), bbrMode::STARTUP);
  }
  d.Event(10 * kMs + 4, {4});
  EXPECT_TRUE(d.sender.IsAtFullBandwidth());
  EXPECT_EQ(d.sender.Mode(), bbrMode::DRAIN);  // a million bytes in flight: still draining
  EXPECT_DOUBLE_EQ(d.sender.PacingGain(), 1.0 / 2.77);
  EXPECT_DOUBLE_EQ(d.sender.CongestionWindowGain(), 2.77);
  // A repeated acknowledgement of no higher number starts no round.
  d.Event(10 * kMs + 5, {4});
  EXPECT_EQ(d.sender.RoundTripCount(), 4);
  // Drained: PROBE_BW with the window gain 2.
  (void)d.sender.CanSend(0);
  d.Event(10 * kMs + 6, {5});
  EXPECT_EQ(d.sender.Mode(), bbrMode::PROBE_BW);
  EXPECT_DOUBLE_EQ(d.sender.CongestionWindowGain(), 2.0);
}

TEST(BbrV1Sender, TheRandomProbeBwStartNeverDrains) {
  quic::RttStats rtt;
  rtt.Update(100 * kMs, 0, true);
  std::set<int> offsets;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    Driver d(100'000);
    d.sender.SetRTTStatsProvider(&rtt);
    d.sender.SeedRandom(seed);
    for (int64_t pn = 1; pn <= 4; ++pn) d.Send(pn, pn * kMs, 1000, 1000);
    (void)d.sender.CanSend(0);
    for (int64_t pn = 1; pn <= 4; ++pn) d.Event(10 * kMs + pn, {pn});
    ASSERT_EQ(d.sender.Mode(), bbrMode::PROBE_BW);
    offsets.insert(d.sender.CycleOffset());
  }
  EXPECT_EQ(offsets, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(BbrV1Sender, RecoveryEndsAfterALossFreeEventAndFurtherSends) {
  Driver d(100'000);
  for (int64_t pn = 1; pn <= 5; ++pn) d.Send(pn, pn * kMs, 1000, pn * 1000);
  (void)d.sender.CanSend(3000);
  d.Event(20 * kMs, {1}, {2});
  EXPECT_EQ(d.sender.RecoveryState(), bbrRecoveryState::RECOVERY_CONSERVATION);
  // The recovery window starts at what is in flight plus what was acknowledged.
  EXPECT_EQ(d.sender.GetCongestionWindow(), std::max<int64_t>(4000, d.sender.MinWindow()));
  d.Event(21 * kMs, {3});  // nothing sent since the loss: still recovering
  EXPECT_EQ(d.sender.RecoveryState(), bbrRecoveryState::RECOVERY_CONSERVATION);
  d.Send(6, 22 * kMs, 1000, 3000);
  d.Event(23 * kMs, {4});
  EXPECT_EQ(d.sender.RecoveryState(), bbrRecoveryState::RECOVERY_NONE);
  EXPECT_GE(d.sender.GetCongestionWindow(), 100'000);
}

TEST(BbrV1Sender, TheDatagramSizeOnlyGrows) {
  Driver d(4 * 1252);
  EXPECT_EQ(d.sender.GetCongestionWindow(), d.sender.MinWindow());
  d.sender.SetMaxDatagramSize(1400);
  EXPECT_EQ(d.sender.GetCongestionWindow(), 4 * 1400);  // the minimum follows the size
  EXPECT_EXIT(
      {
        log::SetOutput(stderr);
        d.sender.SetMaxDatagramSize(1300);
      },
      ::testing::ExitedWithCode(1),
      "congestion BUG: decreased max datagram size from 1400 to 1300");
}

}  // namespace
}  // namespace tessik::transport::tuic::congestion
