#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

#include "transport/tuic/congestion/bbr_sender.h"

namespace tessik::transport::tuic::congestion_v2 {

using congestion::bitRate;

namespace {

constexpr int64_t kNanosPerSecondTimes8 = 8'000'000'000;

// Bytes over `duration` ns at `bw` bit/s (signed 64-bit, as the tracker counts).
int64_t ExpectedBytes(Bandwidth bw, int64_t duration) {
  if (bw == quic::kInfiniteBandwidth) return std::numeric_limits<int64_t>::max();
  __int128 v = static_cast<__int128>(bw) * duration / kNanosPerSecondTimes8;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t MaxAckHeightTracker::Update(Bandwidth bandwidth, bool isNewMaxBandwidth,
                                    int64_t roundTripCount, int64_t lastSentPacket,
                                    int64_t /*lastAckedPacket*/, int64_t ackTime,
                                    int64_t bytesAcked) {
  if (reduceExtraAckedOnBandwidthIncrease && isNewMaxBandwidth) {
    // Events measured against the old bandwidth shrink by what the new one explains.
    auto kept = filter_.Estimates();
    filter_.Clear();
    for (const auto& e : kept) {
      int64_t expected = ExpectedBytes(bandwidth, e.sample.timeDelta);
      if (expected < e.sample.bytesAcked) {
        ExtraAckedEvent shrunk = e.sample;
        shrunk.extraAcked = e.sample.bytesAcked - expected;
        filter_.Update(shrunk, e.sample.round);
      }
    }
  }
  if (aggregationEpochStartTime_ != 0) {
    int64_t expected = ExpectedBytes(bandwidth, ackTime - aggregationEpochStartTime_);
    auto threshold =
        static_cast<int64_t>(static_cast<double>(expected) * ackAggregationBandwidthThreshold);
    if (aggregationEpochBytes_ > threshold) {
      aggregationEpochBytes_ += bytesAcked;
      ExtraAckedEvent event{.extraAcked = aggregationEpochBytes_ - expected,
                            .bytesAcked = aggregationEpochBytes_,
                            .timeDelta = ackTime - aggregationEpochStartTime_,
                            .round = 0};
      filter_.Update(event, roundTripCount);
      return aggregationEpochBytes_ - expected;
    }
  }
  aggregationEpochBytes_ = bytesAcked;
  aggregationEpochStartTime_ = ackTime;
  lastSentPacketNumberBeforeEpoch_ = lastSentPacket;
  ++numAckAggregationEpochs;
  return 0;
}

BandwidthSampler::BandwidthSampler(int64_t maxAckHeightWindow)
    : maxAckHeightTracker_(maxAckHeightWindow) {}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  maxAckHeightTracker_.ackAggregationBandwidthThreshold = 2.0;
}

void BandwidthSampler::UpdateRecentAckPoints(int64_t ackTime, int64_t total) {
  auto& p = recentAckPoints_;
  if (ackTime < p[1].ackTime) {
    p[1].ackTime = ackTime;
  } else if (ackTime > p[1].ackTime) {
    p[0] = p[1];
    p[1].ackTime = ackTime;
  }
  p[1].totalBytesAcked = total;
}

const BandwidthSampler::AckPoint& BandwidthSampler::LessRecentPoint() const {
  return recentAckPoints_[0].totalBytesAcked != 0 ? recentAckPoints_[0] : recentAckPoints_[1];
}

void BandwidthSampler::OnPacketSent(int64_t sentTime, int64_t packetNumber, int64_t bytes,
                                    int64_t priorBytesInFlight, bool retransmittable) {
  lastSentPacket = packetNumber;
  if (!retransmittable) return;
  totalBytesSent += bytes;
  if (priorBytesInFlight == 0) {
    // After a quiet spell this packet is its own reference point.
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      recentAckPoints_ = {};
      UpdateRecentAckPoints(sentTime, totalBytesAcked);
      a0Candidates_.Clear();
      a0Candidates_.PushBack(recentAckPoints_[1]);
    }
    totalBytesSentAtLastAckedPacket_ = totalBytesSent;
    lastAckedPacketSentTime_ = sentTime;
  }
  Record r;
  r.sentTime = sentTime;
  r.size = bytes;
  r.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  r.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  r.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  r.sendTimeState = {true,           isAppLimited,
                     totalBytesSent, totalBytesAcked,
                     totalBytesLost, bytes + priorBytesInFlight};
  (void)connectionStateMap_.Emplace(packetNumber, r);
}

SendTimeState BandwidthSampler::OnPacketLost(int64_t packetNumber, int64_t bytes) {
  totalBytesLost += bytes;
  if (const Record* r = connectionStateMap_.Get(packetNumber)) return r->sendTimeState;
  return {};
}

bool BandwidthSampler::ChooseA0Point(int64_t total, AckPoint& a0) {
  if (a0Candidates_.Empty()) return false;
  if (a0Candidates_.Len() == 1) {
    a0 = a0Candidates_.Front();
    return true;
  }
  for (size_t i = 1; i < a0Candidates_.Len(); ++i) {
    if (a0Candidates_.At(i).totalBytesAcked > total) {
      a0 = a0Candidates_.At(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) a0Candidates_.PopFront();
      return true;
    }
  }
  a0 = a0Candidates_.Back();
  while (a0Candidates_.Len() > 1) a0Candidates_.PopFront();
  return true;
}

BandwidthSampler::Sample BandwidthSampler::OnPacketAcknowledged(int64_t ackTime,
                                                                int64_t packetNumber) {
  lastAckedPacket = packetNumber;
  const Record* found = connectionStateMap_.Get(packetNumber);
  if (found == nullptr) return {};
  const Record r = *found;
  totalBytesAcked += r.size;
  totalBytesSentAtLastAckedPacket_ = r.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = r.sentTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) UpdateRecentAckPoints(ackTime, totalBytesAcked);
  if (isAppLimited && (endOfAppLimitedPhase == -1 || endOfAppLimitedPhase < packetNumber)) {
    isAppLimited = false;
  }
  if (r.lastAckedPacketSentTime == 0) return {};
  Bandwidth sendRate = quic::kInfiniteBandwidth;
  if (r.sentTime > r.lastAckedPacketSentTime) {
    sendRate = bitRate(r.sendTimeState.totalBytesSent - r.totalBytesSentAtLastAckedPacket,
                       r.sentTime - r.lastAckedPacketSentTime);
  }
  AckPoint a0{r.lastAckedPacketAckTime, r.sendTimeState.totalBytesAcked};
  if (overestimateAvoidance_) {
    AckPoint chosen;
    if (ChooseA0Point(r.sendTimeState.totalBytesAcked, chosen)) a0 = chosen;
  }
  if (ackTime <= a0.ackTime) return {};
  Bandwidth ackRate = bitRate(totalBytesAcked - a0.totalBytesAcked, ackTime - a0.ackTime);
  Sample s;
  s.bandwidth = std::min(sendRate, ackRate);
  s.rtt = ackTime - r.sentTime;
  s.sendRate = sendRate;
  s.stateAtSend = r.sendTimeState;
  s.stateAtSend.isValid = true;
  return s;
}

int64_t BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth, bool isNewMaxBandwidth,
                                        int64_t roundTripCount) {
  int64_t newlyAcked = totalBytesAcked - totalBytesAckedAfterLastAckEvent_;
  if (newlyAcked == 0) return 0;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked;
  int64_t extra =
      maxAckHeightTracker_.Update(bandwidth, isNewMaxBandwidth, roundTripCount, lastSentPacket,
                                  lastAckedPacket, lastAckedPacketAckTime_, newlyAcked);
  if (overestimateAvoidance_ && extra == 0) a0Candidates_.PushBack(LessRecentPoint());
  return extra;
}

AckEventSample BandwidthSampler::OnCongestionEvent(int64_t ackTime,
                                                   std::span<const quic::AckedPacketInfo> acked,
                                                   std::span<const quic::LostPacketInfo> lost,
                                                   Bandwidth maxBandwidth, Bandwidth upperBound,
                                                   int64_t roundTripCount) {
  AckEventSample event;
  SendTimeState lostState;
  int64_t lastLost = -1;
  for (const auto& l : lost) {
    SendTimeState s = OnPacketLost(l.packetNumber, l.bytesLost);
    if (s.isValid) {
      lostState = s;
      lastLost = l.packetNumber;
    }
  }
  if (acked.empty()) {
    event.lastSendState = lostState;
    return event;
  }
  SendTimeState ackedState;
  int64_t lastAcked = -1;
  for (const auto& a : acked) {
    Sample s = OnPacketAcknowledged(ackTime, a.packetNumber);
    if (!s.stateAtSend.isValid) continue;
    lastAcked = a.packetNumber;
    ackedState = s.stateAtSend;
    if (s.rtt != 0) event.eventMinRtt = std::min(event.eventMinRtt, s.rtt);
    if (s.bandwidth > event.maxRate) {
      event.maxRate = s.bandwidth;
      event.maxRateAppLimited = s.stateAtSend.isAppLimited;
    }
  }
  event.lastSendState = ackedState;
  if (!ackedState.isValid || (lostState.isValid && lastLost > lastAcked)) {
    event.lastSendState = lostState;
  }
  bool isNewMax = event.maxRate > maxBandwidth;
  Bandwidth newMax = std::max(maxBandwidth, event.maxRate);
  event.eventExtraAcked = OnAckEventEnd(std::min(upperBound, newMax), isNewMax, roundTripCount);
  return event;
}

}  // namespace tessik::transport::tuic::congestion_v2
