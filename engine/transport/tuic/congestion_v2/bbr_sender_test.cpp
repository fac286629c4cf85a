// The second BBR sender and its sampler on an injected clock: the containers, the filter,
// delivery-rate samples, acknowledgement aggregation, the profiles and the mode machine on a
// simulated link.

#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace tessik::transport::tuic::congestion_v2 {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(BbrV2Containers, RingGrowsInOrderAndQueueSkipsNumbers) {
  RingBuffer<int> ring(256);
  for (int i = 0; i < 257; ++i) ring.PushBack(i);
  EXPECT_EQ(ring.Capacity(), 512u);
  EXPECT_EQ(ring.Len(), 257u);
  for (int i = 0; i < 257; ++i) EXPECT_EQ(ring.At(static_cast<size_t>(i)), i);
  ring.PopFront();
  EXPECT_EQ(ring.Front(), 1);
  EXPECT_EQ(ring.Back(), 256);

  PacketNumberIndexedQueue<int> q(4);
  EXPECT_FALSE(q.Emplace(-1, 0));
  EXPECT_TRUE(q.Emplace(10, 100));
  EXPECT_TRUE(q.Emplace(11, 110));
  EXPECT_TRUE(q.Emplace(14, 140));
  EXPECT_FALSE(q.Emplace(13, 130));  // at or below the last number
  EXPECT_EQ(q.Get(12), nullptr);
  ASSERT_NE(q.Get(14), nullptr);
  EXPECT_EQ(*q.Get(14), 140);
  q.RemoveUpTo(12);
  EXPECT_EQ(q.FirstPacket(), 14);  // the absent 12 and 13 went too
  q.RemoveUpTo(15);
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.PresentEntries(), 0);
}

TEST(BbrV2WindowedFilter, QuarterWindowAndExpiry) {
  MaxBandwidthFilter f(10);
  f.Update(5, 1);
  f.Update(3, 4);
  f.Update(2, 12);
  EXPECT_EQ(f.Estimates()[0].sample, 3u);
  EXPECT_EQ(f.Estimates()[0].time, 4);
  EXPECT_EQ(f.Estimates()[1].sample, 3u);
  EXPECT_EQ(f.Estimates()[2].sample, 2u);
  f.Update(1, 23);  // every estimate older than the window
  for (const auto& e : f.Estimates()) {
    EXPECT_EQ(e.sample, 1u);
    EXPECT_EQ(e.time, 23);
  }
}

TEST(BbrV2Tracker, ExtraBytesOfAnAggregationEpoch) {
  struct Case {
    const char* name;
    double threshold;
    int64_t epochBytes;  // before the 30,000 of the event
    int64_t answer;
  };
  const Case cases[] = {
      {"beyond the expected 100,000", 1.0, 120'000, 50'000},
      {"at the expected bytes: a new epoch", 1.0, 100'000, 0},
      {"under twice the expected bytes with threshold 2", 2.0, 200'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaxAckHeightTracker t(10);
    t.ackAggregationBandwidthThreshold = c.threshold;
    constexpr Bandwidth kBw = 80'000'000;
    EXPECT_EQ(t.Update(kBw, false, 1, 0, 0, 100 * kMs, c.epochBytes), 0);  // starts the epoch
    EXPECT_EQ(t.Update(kBw, false, 1, 0, 0, 110 * kMs, 30'000), c.answer);
    EXPECT_EQ(t.Get(), c.answer);
  }
}

TEST(BbrV2Sampler, RatesReferencePointsAndLossOnlyEvents) {
  BandwidthSampler s(10);
  // Sent into an idle connection: its own reference point, so an infinite send rate and the
  // acknowledgement rate alone.
  s.OnPacketSent(1 * kMs, 1, 1000, 0, true);
  std::vector<quic::AckedPacketInfo> first = {{1, 1000, 0}};
  auto e1 = s.OnCongestionEvent(11 * kMs, first, {}, 0, quic::kInfiniteBandwidth, 1);
  EXPECT_EQ(e1.eventMinRtt, 10 * kMs);
  // 1,250,000 bytes acknowledged over 100 ms since the reference point: 100 Mbit/s.
  s.OnPacketSent(11 * kMs, 2, 1'250'000, 0, true);
  std::vector<quic::AckedPacketInfo> second = {{2, 1'250'000, 0}};
  auto e2 = s.OnCongestionEvent(111 * kMs, second, {}, e1.maxRate, quic::kInfiniteBandwidth, 2);
  EXPECT_EQ(e2.maxRate, 100'000'000u);

  // Acknowledged at the reference point's own time: no valid sample.
  BandwidthSampler same(10);
  same.OnPacketSent(5 * kMs, 1, 1000, 0, true);
  auto atReference = same.OnPacketAcknowledged(5 * kMs, 1);
  EXPECT_FALSE(atReference.stateAtSend.isValid);

  // Only losses: the last lost packet's send state, no RTT.
  s.OnPacketSent(120 * kMs, 3, 1000, 0, true);
  s.OnPacketSent(121 * kMs, 4, 1000, 1000, true);
  std::vector<quic::LostPacketInfo> lost = {{3, 1000}, {4, 1000}};
  auto e3 = s.OnCongestionEvent(130 * kMs, {}, lost, e2.maxRate, quic::kInfiniteBandwidth, 3);
  EXPECT_EQ(e3.eventMinRtt, quic::kInfiniteRtt);
  EXPECT_TRUE(e3.lastSendState.isValid);
  EXPECT_EQ(e3.lastSendState.bytesInFlight, 2000);
  EXPECT_EQ(e3.eventExtraAcked, 0);
  EXPECT_EQ(s.totalBytesLost, 2000);
}

TEST(BbrV2Sender, ProfilesSetTheirGains) {
  struct Case {
    const char* profile;
    double highGain;
    double highCwndGain;
    bool overestimateAvoidance;
  };
  const Case cases[] = {
      {"standard", 2.885, 2.0, false},    {"", 2.885, 2.0, false},
      {"unknown", 2.885, 2.0, false},     {"aggressive", 3.0, 2.25, false},
      {"conservative", 2.25, 1.75, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    BbrSender s(1280, 32 * 1280, 20000 * 1280, c.profile);
    EXPECT_EQ(s.Mode(), BbrMode::STARTUP);
    EXPECT_DOUBLE_EQ(s.PacingGain(), c.highGain);
    EXPECT_DOUBLE_EQ(s.CongestionWindowGain(), c.highCwndGain);
    EXPECT_EQ(s.Sampler().OverestimateAvoidance(), c.overestimateAvoidance);
    EXPECT_EQ(s.GetCongestionWindow(), 32 * 1280);
    EXPECT_EQ(s.MinCongestionWindow(), 4 * 1280);
    // Before any sample: high gain times the initial window over the default 100 ms.
    EXPECT_EQ(s.PacingRate(), static_cast<Bandwidth>(c.highGain * 32 * 1280 * 8 * 10));
    EXPECT_GE(s.BandwidthForPacer(), 65536);
  }
  // A larger datagram rescales the windows that were still at their start.
  BbrSender s(1280, 32 * 1280, 20000 * 1280, "standard");
  s.SetMaxDatagramSize(1400);
  EXPECT_EQ(s.GetCongestionWindow(), 32 * 1400);
  EXPECT_EQ(s.MinCongestionWindow(), 4 * 1400);
  EXPECT_EQ(s.MaxCongestionWindow(), 20000 * 1400);
}

// A link of 20 Mbit/s and 20 ms: every round the sender fills its window, the link delivers
// at its rate. STARTUP finds the bandwidth, DRAIN empties the queue, PROBE_BW follows.
TEST(BbrV2Sender, FindsTheLinkRateAndSettlesInProbeBw) {
  constexpr int64_t kPacket = 1280;
  constexpr int64_t kRtt = 20 * kMs;
  constexpr Bandwidth kLink = 20'000'000;
  constexpr int64_t kSpacing = kPacket * 8 * 1'000'000'000 / static_cast<int64_t>(kLink);
  quic::RttStats rtt;
  BbrSender s(kPacket, 32 * kPacket, 20000 * kPacket, "standard");
  s.SetRTTStatsProvider(&rtt);
  int64_t now = kMs;
  int64_t pn = 0;
  int64_t inFlight = 0;
  int64_t linkFree = now;  // when the link can take the next packet
  struct Sent {
    int64_t number, sentAt, ackAt;
  };
  std::deque<Sent> pending;
  // Ack-clocked: whatever the window allows leaves at once, each acknowledgement frees room.
  auto sendWhatFits = [&] {
    while (s.CanSend(inFlight)) {
      inFlight += kPacket;
      s.OnPacketSent(now, inFlight, pn, kPacket, true);
      linkFree = std::max(linkFree, now) + kSpacing;
      pending.push_back({pn++, now, linkFree + kRtt});
    }
  };
  bool sawDrain = false;
  sendWhatFits();
  for (int i = 0; i < 20000 && !pending.empty(); ++i) {
    Sent p = pending.front();
    pending.pop_front();
    now = p.ackAt;
    int64_t prior = inFlight;
    inFlight -= kPacket;
    rtt.Update(p.ackAt - p.sentAt, 0, true);
    std::vector<quic::AckedPacketInfo> acked = {{p.number, kPacket, p.ackAt}};
    s.OnCongestionEventEx(prior, now, acked, {});
    if (s.Mode() == BbrMode::DRAIN) sawDrain = true;
    sendWhatFits();
  }
  EXPECT_TRUE(s.IsAtFullBandwidth());
  EXPECT_TRUE(sawDrain);
  EXPECT_EQ(s.Mode(), BbrMode::PROBE_BW);
  EXPECT_NEAR(static_cast<double>(s.MaxBandwidth()), static_cast<double>(kLink),
              0.1 * static_cast<double>(kLink));
  EXPECT_EQ(s.RecoveryState(), BbrRecoveryState::RECOVERY_NONE);
}

}  // namespace
}  // namespace tessik::transport::tuic::congestion_v2
