#include "transport/tuic/congestion/bbr_sender.h"

#include <algorithm>
#include <cmath>

#include "log/log.h"

namespace tessik::transport::tuic::congestion {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
// What a budget saturates at: far above any burst, far below overflow.
constexpr int64_t kUnlimitedBytes = (int64_t{1} << 62) - 1;

constexpr double kHighGain = 2.77;
constexpr double kDrainGain = 1.0 / 2.77;
constexpr double kCongestionWindowGainConst = 2.0;
constexpr int64_t kNumStartupRtts = 3;
constexpr int64_t kBandwidthWindow = 10;  // round trips: the gain cycle and two more
constexpr double kPacingGainCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kMinRttExpiry = 10 * kSecondNs;
constexpr int64_t kProbeRttTime = 200'000'000;
constexpr int64_t kDefaultRtt = 100'000'000;
constexpr int64_t kMaxWindowPackets = 10000;

// Bytes over `duration` ns at `bw` bit/s, saturating instead of overflowing.
int64_t BytesAt(Bandwidth bw, int64_t duration) {
  if (bw == 0 || duration <= 0) return 0;
  if (bw == quic::kInfiniteBandwidth) return kUnlimitedBytes;
  __int128 v = static_cast<__int128>(bw) * duration / (8 * kSecondNs);
  return v > kUnlimitedBytes ? kUnlimitedBytes : static_cast<int64_t>(v);
}

int64_t PacingRateOf(const void* sender) {
  return static_cast<const bbrSender*>(sender)->PacingRate();
}

}  // namespace

Bandwidth bitRate(int64_t bytes, int64_t duration) {
  if (bytes <= 0) return 0;
  if (duration <= 0) return quic::kInfiniteBandwidth;
  unsigned __int128 perSecond = static_cast<unsigned __int128>(bytes) * kSecondNs / duration;
  unsigned __int128 bits = perSecond * 8;
  return bits >= quic::kInfiniteBandwidth ? quic::kInfiniteBandwidth : static_cast<Bandwidth>(bits);
}

// --- WindowedFilter ---

void WindowedFilter::Update(uint64_t s, int64_t t) {
  if (estimates_[0].time == 0 || Beats(s, estimates_[0].sample) ||
      t - estimates_[2].time > windowLength_) {
    estimates_[0] = estimates_[1] = estimates_[2] = {s, t};
    return;
  }
  if (Beats(s, estimates_[1].sample)) {
    estimates_[1] = estimates_[2] = {s, t};
  } else if (Beats(s, estimates_[2].sample)) {
    estimates_[2] = {s, t};
  }
  if (t - estimates_[0].time > windowLength_) {
    estimates_[0] = estimates_[1];
    estimates_[1] = estimates_[2];
    estimates_[2] = {s, t};
    if (t - estimates_[0].time > windowLength_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
    }
    return;
  }
  if (estimates_[1].sample == estimates_[0].sample &&
      t - estimates_[1].time > (windowLength_ >> 2)) {
    estimates_[1] = estimates_[2] = {s, t};
    return;
  }
  if (estimates_[2].sample == estimates_[1].sample &&
      t - estimates_[2].time > (windowLength_ >> 1)) {
    estimates_[2] = {s, t};
  }
}

// --- BandwidthSampler ---

BandwidthSampler::ConnectionStateOnSentPacket* BandwidthSampler::Find(int64_t packetNumber) {
  if (packetNumber < base_) return nullptr;
  auto i = static_cast<uint64_t>(packetNumber - base_);
  if (i >= records_.size() || !records_[i].present) return nullptr;
  return &records_[i];
}

void BandwidthSampler::Remove(ConnectionStateOnSentPacket& record) {
  record.present = false;
  --live_;
  while (!records_.empty() && !records_.front().present) {
    records_.pop_front();
    ++base_;
  }
  if (records_.empty()) base_ = 0;
}

void BandwidthSampler::OnPacketSent(int64_t sentTime, int64_t packetNumber, int64_t bytes,
                                    int64_t bytesInFlight, bool retransmittable) {
  lastSendPacket = packetNumber;
  if (!retransmittable) return;
  totalBytesSent += bytes;
  if (bytesInFlight == 0) {
    lastAckedPacketAckTime = lastAckedPacketSentTime = sentTime;
    totalBytesSentAtLastAckedPacket = totalBytesSent;
  }
  if (records_.empty()) base_ = packetNumber;
  if (packetNumber < base_) return;  // older than every record: numbers only grow
  auto i = static_cast<uint64_t>(packetNumber - base_);
  if (i < records_.size() && records_[i].present) return;
  if (i >= records_.size()) records_.resize(i + 1);
  records_[i] = {true,
                 sentTime,
                 bytes,
                 totalBytesSentAtLastAckedPacket,
                 lastAckedPacketSentTime,
                 lastAckedPacketAckTime,
                 {true, isAppLimited, totalBytesSent, totalBytesAcked, totalBytesLost}};
  ++live_;
}

BandwidthSample BandwidthSampler::OnPacketAcked(int64_t ackTime, int64_t packetNumber) {
  ConnectionStateOnSentPacket* found = Find(packetNumber);
  if (found == nullptr) return {};
  ConnectionStateOnSentPacket r = *found;
  Remove(*found);

  totalBytesAcked += r.size;
  totalBytesSentAtLastAckedPacket = r.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime = r.sendTime;
  lastAckedPacketAckTime = ackTime;
  if (isAppLimited && endOfAppLimitedPhase < packetNumber) isAppLimited = false;

  // Packets sent before anything was acknowledged have no reference point.
  if (r.lastAckedPacketSentTime == 0) return {};
  Bandwidth sendRate = quic::kInfiniteBandwidth;
  if (r.sendTime > r.lastAckedPacketSentTime) {
    sendRate = bitRate(r.sendTimeState.totalBytesSent - r.totalBytesSentAtLastAckedPacket,
                       r.sendTime - r.lastAckedPacketSentTime);
  }
  if (ackTime <= r.lastAckedPacketAckTime) return {};
  Bandwidth ackRate = bitRate(totalBytesAcked - r.sendTimeState.totalBytesAcked,
                              ackTime - r.lastAckedPacketAckTime);
  return {std::min(sendRate, ackRate), ackTime - r.sendTime, r.sendTimeState};
}

void BandwidthSampler::OnCongestionEvent(int64_t packetNumber) {
  ConnectionStateOnSentPacket* found = Find(packetNumber);
  if (found == nullptr) return;
  totalBytesLost += found->size;
  Remove(*found);
}

// --- bbrSender ---

bbrSender::bbrSender(int64_t maxDatagramSize, int64_t initialWindow, int64_t initialMaxWindow)
    : maxBandwidth_(kBandwidthWindow),
      maxAckHeight_(kBandwidthWindow),
      congestionWindow_(initialWindow),
      initialCongestionWindow_(initialWindow),
      recoveryWindow_(initialMaxWindow),
      maxDatagramSize_(maxDatagramSize),
      pacer_(this, &PacingRateOf),
      random_(std::random_device{}()) {}

Bandwidth bbrSender::BandwidthEstimate() const {
  if (rttStats_ == nullptr || rttStats_->SmoothedRtt() <= 0) return quic::kInfiniteBandwidth;
  return bitRate(GetCongestionWindow(), rttStats_->SmoothedRtt());
}

int64_t bbrSender::PacingRate() const {
  Bandwidth b = BandwidthEstimate();
  if (b == quic::kInfiniteBandwidth) return -1;
  return static_cast<int64_t>(((b >> 3) * 5) >> 2);
}

int64_t bbrSender::GetCongestionWindow() const {
  if (mode_ == bbrMode::PROBE_RTT) return MinWindow();
  if (recoveryState_ == bbrRecoveryState::RECOVERY_NONE) return congestionWindow_;
  return std::min(congestionWindow_, recoveryWindow_);
}

bool bbrSender::CanSend(int64_t bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return bytesInFlight < GetCongestionWindow();
}

int64_t bbrSender::TimeUntilSend(int64_t bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return pacer_.TimeUntilSend();
}

void bbrSender::OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t packetNumber,
                             int64_t bytes, bool retransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  if (bytesInFlight == 0 && sampler_.isAppLimited) exitingQuiescence_ = true;
  if (aggregationEpochStartTime_ == 0) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, bytesInFlight, retransmittable);
}

void bbrSender::SetMaxDatagramSize(int64_t size) {
  if (size < maxDatagramSize_) {
    log::Fatalln("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize_,
                 size);
  }
  bool atMinimum = congestionWindow_ == MinWindow();
  maxDatagramSize_ = size;
  if (atMinimum) congestionWindow_ = MinWindow();
  pacer_.SetMaxDatagramSize(size);
}

int64_t bbrSender::RttForRules() const {
  return minRtt_ > 0 ? minRtt_ : kDefaultRtt;
}

int64_t bbrSender::TargetWindow(double gain) const {
  int64_t bdp = BytesAt(BandwidthEstimate(), RttForRules());
  auto w = static_cast<int64_t>(std::min(static_cast<double>(bdp) * gain, 4e18));
  if (w == 0) w = static_cast<int64_t>(static_cast<double>(initialCongestionWindow_) * gain);
  return std::max(w, MinWindow());
}

void bbrSender::OnCongestionEventEx(int64_t priorInFlight, int64_t eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  int64_t totalBytesAckedBefore = sampler_.totalBytesAcked;
  for (const auto& p : lost) sampler_.OnCongestionEvent(p.packetNumber);
  bool hasLosses = !lost.empty();
  bool isRoundStart = false;
  bool minRttExpired = false;
  if (!acked.empty()) {
    int64_t last = acked.back().packetNumber;
    if (currentRoundTripEnd_ == 0 || currentRoundTripEnd_ < last) {
      currentRoundTripEnd_ = last;
      ++roundTripCount_;
      isRoundStart = true;
    }
    minRttExpired = UpdateBandwidthAndMinRtt(eventTime, acked);
    UpdateRecoveryState(hasLosses, isRoundStart);
    UpdateAckAggregation(eventTime, sampler_.totalBytesAcked - totalBytesAckedBefore);
  }
  if (mode_ == bbrMode::PROBE_BW) UpdateGainCyclePhase(eventTime, priorInFlight, hasLosses);
  if (isRoundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(eventTime);
  MaybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  int64_t bytesAcked = sampler_.totalBytesAcked - totalBytesAckedBefore;
  int64_t bytesLost = 0;
  for (const auto& p : lost) bytesLost += p.bytesLost;
  CalculateCongestionWindow(bytesAcked);
  CalculateRecoveryWindow(bytesAcked, bytesLost);
}

bool bbrSender::UpdateBandwidthAndMinRtt(int64_t now,
                                         std::span<const quic::AckedPacketInfo> acked) {
  int64_t sampleMinRtt = quic::kInfiniteRtt;
  for (const auto& p : acked) {
    BandwidthSample s = sampler_.OnPacketAcked(now, p.packetNumber);
    lastSampleIsAppLimited_ = s.stateAtSend.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
    if (s.rtt > 0) sampleMinRtt = std::min(sampleMinRtt, s.rtt);
    if (!s.stateAtSend.isAppLimited || s.bandwidth > BandwidthEstimate()) {
      maxBandwidth_.Update(s.bandwidth, roundTripCount_);
    }
  }
  if (sampleMinRtt == quic::kInfiniteRtt) return false;
  bool expired = minRtt_ > 0 && now > minRttTimestamp_ + kMinRttExpiry;
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

void bbrSender::UpdateRecoveryState(bool hasLosses, bool isRoundStart) {
  if (hasLosses) endRecoveryAt_ = lastSendPacket_;
  if (recoveryState_ == bbrRecoveryState::RECOVERY_NONE) {
    if (hasLosses) {
      recoveryState_ = bbrRecoveryState::RECOVERY_CONSERVATION;
      recoveryWindow_ = 0;
      // The round in which the loss is noticed ends with what was sent up to now.
      currentRoundTripEnd_ = lastSendPacket_;
    }
    return;
  }
  if (recoveryState_ == bbrRecoveryState::RECOVERY_CONSERVATION && isRoundStart) {
    recoveryState_ = bbrRecoveryState::RECOVERY_GROWTH;
  }
  if (!hasLosses && endRecoveryAt_ < lastSendPacket_) {
    recoveryState_ = bbrRecoveryState::RECOVERY_NONE;
  }
}

int64_t bbrSender::UpdateAckAggregation(int64_t t, int64_t b) {
  int64_t expected = BytesAt(maxBandwidth_.GetBest(), t - aggregationEpochStartTime_);
  if (aggregationEpochBytes_ <= expected) {
    aggregationEpochBytes_ = b;
    aggregationEpochStartTime_ = t;
    return 0;
  }
  aggregationEpochBytes_ += b;
  int64_t excess = aggregationEpochBytes_ - expected;
  maxAckHeight_.Update(static_cast<uint64_t>(excess), roundTripCount_);
  return excess;
}

void bbrSender::UpdateGainCyclePhase(int64_t now, int64_t priorInFlight, bool hasLosses) {
  bool advance = now - lastCycleStart_ > RttForRules();
  if (pacingGain_ > 1 && !hasLosses) {
    advance = advance && priorInFlight >= TargetWindow(pacingGain_);
  }
  if (pacingGain_ < 1 && bytesInFlight_ <= TargetWindow(1)) advance = true;
  if (!advance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void bbrSender::CheckIfFullBandwidthReached() {
  if (lastSampleIsAppLimited_) return;
  Bandwidth estimate = BandwidthEstimate();
  double grown = static_cast<double>(bandwidthAtLastRound_) * kStartupGrowthTarget;
  Bandwidth target =
      grown >= 18446744073709551615.0 ? quic::kInfiniteBandwidth : static_cast<Bandwidth>(grown);
  if (estimate >= target) {
    bandwidthAtLastRound_ = estimate;
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  if (++roundsWithoutBandwidthGain_ >= kNumStartupRtts) isAtFullBandwidth_ = true;
}

void bbrSender::MaybeExitStartupOrDrain(int64_t now) {
  if (mode_ == bbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = bbrMode::DRAIN;
    pacingGain_ = kDrainGain;
    congestionWindowGain_ = kHighGain;
  }
  if (mode_ == bbrMode::DRAIN && bytesInFlight_ <= TargetWindow(1)) EnterProbeBandwidthMode(now);
}

void bbrSender::EnterProbeBandwidthMode(int64_t now) {
  mode_ = bbrMode::PROBE_BW;
  congestionWindowGain_ = kCongestionWindowGainConst;
  // Any phase but the draining one (0.75) may come first.
  auto r = static_cast<int64_t>(random_() >> 1);
  cycleCurrentOffset_ = static_cast<int>(r % 7);
  if (cycleCurrentOffset_ > 0) ++cycleCurrentOffset_;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void bbrSender::MaybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != bbrMode::PROBE_RTT) {
    mode_ = bbrMode::PROBE_RTT;
    pacingGain_ = 1;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == bbrMode::PROBE_RTT) {
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      if (bytesInFlight_ < MinWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          mode_ = bbrMode::STARTUP;
          pacingGain_ = kHighGain;
          congestionWindowGain_ = kHighGain;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void bbrSender::CalculateCongestionWindow(int64_t bytesAcked) {
  if (mode_ == bbrMode::PROBE_RTT) return;
  int64_t target = TargetWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    target += static_cast<int64_t>(std::min<uint64_t>(maxAckHeight_.GetBest(), kUnlimitedBytes));
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.totalBytesAcked < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::max(congestionWindow_, MinWindow());
  congestionWindow_ = std::min(congestionWindow_, kMaxWindowPackets * maxDatagramSize_);
}

void bbrSender::CalculateRecoveryWindow(int64_t bytesAcked, int64_t bytesLost) {
  if (recoveryState_ == bbrRecoveryState::RECOVERY_NONE) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = bytesInFlight_ + bytesAcked;
  } else {
    recoveryWindow_ = bytesLost > recoveryWindow_ ? maxDatagramSize_ : recoveryWindow_ - bytesLost;
    if (recoveryState_ == bbrRecoveryState::RECOVERY_GROWTH) recoveryWindow_ += bytesAcked;
    recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
  }
  recoveryWindow_ = std::max(recoveryWindow_, MinWindow());
}

std::unique_ptr<bbrSender> NewBBRSender(int64_t maxDatagramSize, int64_t initialWindow,
                                        int64_t initialMaxWindow) {
  return std::make_unique<bbrSender>(maxDatagramSize, initialWindow, initialMaxWindow);
}

}  // namespace tessik::transport::tuic::congestion
