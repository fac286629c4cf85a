#include "transport/tuic/congestion_v2/bbr_sender.h"

#include <algorithm>
#include <limits>

#include "log/log.h"
#include "transport/tuic/congestion/bbr_sender.h"

namespace tessik::transport::tuic::congestion_v2 {

using congestion::bitRate;

namespace {

constexpr int64_t kMinRttExpiry = 10'000'000'000;
constexpr int64_t kProbeRttDuration = 200'000'000;
constexpr int64_t kProbeRttExtraBytes = 1452;  // whatever the datagram size
constexpr int64_t kDefaultMinRtt = 100'000'000;
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kStartupLossEvents = 8;
constexpr double kStartupLossRate = 0.02;
constexpr int64_t kMinPacerRate = 65536;  // bytes per second
constexpr int64_t kBandwidthWindowRounds = 10;
constexpr double kGainCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

int64_t BbrPacerRate(const void* sender) {
  return static_cast<const BbrSender*>(sender)->BandwidthForPacer();
}

// A double product truncated to the unsigned bandwidth range.
Bandwidth ScaleBandwidth(Bandwidth bw, double gain) {
  double v = static_cast<double>(bw) * gain;
  if (v >= static_cast<double>(quic::kInfiniteBandwidth)) return quic::kInfiniteBandwidth;
  return v <= 0 ? 0 : static_cast<Bandwidth>(v);
}

}  // namespace

BbrSender::BbrSender(int64_t maxDatagramSize, int64_t initialWindow, int64_t maxWindow,
                     std::string profile)
    : pacer_(this, &BbrPacerRate),
      sampler_(kBandwidthWindowRounds),
      maxBandwidth_(kBandwidthWindowRounds),
      congestionWindow_(initialWindow),
      initialCongestionWindow_(initialWindow),
      maxCongestionWindow_(maxWindow),
      minCongestionWindow_(4 * maxDatagramSize),
      profile_(std::move(profile)),
      recoveryWindow_(maxWindow),
      cwndToCalculateMinPacingRate_(initialWindow),
      maxDatagramSize_(maxDatagramSize),
      random_(std::random_device{}()) {
  pacer_.SetMaxDatagramSize(1280);
  ApplyProfile(profile_);
  EnterStartupMode();
}

void BbrSender::ApplyProfile(const std::string& profile) {
  if (profile == "aggressive") {
    highGain_ = 3.0;
    highCwndGain_ = 2.25;
    drainGain_ = 1.0 / 3.0;
    congestionWindowGainConstant_ = 2.5;
    numStartupRtts_ = 4;
    enableAckAggregationDuringStartup_ = true;
    expireAckAggregationInStartup_ = true;
  } else if (profile == "conservative") {
    highGain_ = 2.25;
    highCwndGain_ = 1.75;
    drainGain_ = 1.0 / 2.25;
    congestionWindowGainConstant_ = 1.75;
    numStartupRtts_ = 2;
    drainToTarget_ = true;
    detectOvershooting_ = true;
    bytesLostMultiplierWhileDetectingOvershooting_ = 1;
    sampler_.EnableOverestimateAvoidance();
    sampler_.Tracker().reduceExtraAckedOnBandwidthIncrease = true;
  } else {
    highGain_ = 2.885;
    highCwndGain_ = 2.0;
    drainGain_ = 1.0 / 2.885;
    congestionWindowGainConstant_ = 2.0;
    numStartupRtts_ = 3;
  }
}

void BbrSender::EnterStartupMode() {
  mode_ = BbrMode::STARTUP;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

int64_t BbrSender::MinRtt() const {
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_ != nullptr && rttStats_->MinRtt() != 0) return rttStats_->MinRtt();
  return kDefaultMinRtt;
}

Bandwidth BbrSender::PacingRate() const {
  if (pacingRate_ != 0) return pacingRate_;
  return ScaleBandwidth(bitRate(initialCongestionWindow_, MinRtt()), highGain_);
}

int64_t BbrSender::BandwidthForPacer() const {
  Bandwidth rate = PacingRate();
  double bytes = static_cast<double>(rate) * 0.125;
  if (bytes >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return std::max(static_cast<int64_t>(bytes), kMinPacerRate);
}

int64_t BbrSender::TargetCongestionWindow(double gain) const {
  // Saturates where the product would overflow 64 bits.
  __int128 bdp = static_cast<__int128>(MinRtt()) * maxBandwidth_.GetBest() / 8'000'000'000;
  double w = static_cast<double>(bdp) * gain;
  int64_t window = w >= static_cast<double>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(w);
  if (window == 0)
    window = static_cast<int64_t>(static_cast<double>(initialCongestionWindow_) * gain);
  return std::max(window, minCongestionWindow_);
}

int64_t BbrSender::GetCongestionWindow() const {
  if (mode_ == BbrMode::PROBE_RTT) return minCongestionWindow_;
  if (recoveryState_ == BbrRecoveryState::RECOVERY_NONE) return congestionWindow_;
  return std::min(congestionWindow_, recoveryWindow_);
}

void BbrSender::OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t packetNumber,
                             int64_t bytes, bool retransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSentPacket_ = packetNumber;
  bytesInFlight_ = bytesInFlight;
  // The QUIC layer gives the bytes in flight with this packet counted; the sampler wants
  // those before it, which are 0 after a quiet spell.
  int64_t prior = std::max<int64_t>(0, bytesInFlight - (retransmittable ? bytes : 0));
  if (prior == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, packetNumber, bytes, prior, retransmittable);
}

void BbrSender::SetMaxDatagramSize(int64_t size) {
  if (size < maxDatagramSize_) {
    log::Fatalln("congestion BUG: decreased max datagram size from {} to {}", maxDatagramSize_,
                 size);
  }
  int64_t oldMin = minCongestionWindow_;
  int64_t oldInitial = initialCongestionWindow_;
  if (size != maxDatagramSize_) {
    initialCongestionWindow_ = size * initialCongestionWindow_ / maxDatagramSize_;
    maxCongestionWindow_ = size * maxCongestionWindow_ / maxDatagramSize_;
    cwndToCalculateMinPacingRate_ = size * cwndToCalculateMinPacingRate_ / maxDatagramSize_;
    minCongestionWindow_ = 4 * size;
  }
  if (congestionWindow_ == oldMin) {
    congestionWindow_ = minCongestionWindow_;
  } else if (congestionWindow_ == oldInitial) {
    congestionWindow_ = initialCongestionWindow_;
  } else {
    congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
  }
  recoveryWindow_ = std::clamp(recoveryWindow_, minCongestionWindow_, maxCongestionWindow_);
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BbrSender::OnCongestionEventEx(int64_t priorInFlight, int64_t eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  const int64_t ackedBefore = sampler_.totalBytesAcked;
  const int64_t lostBefore = sampler_.totalBytesLost;
  if (priorInFlight < TargetCongestionWindow(1.0)) sampler_.OnAppLimited();
  bytesInFlight_ = priorInFlight;
  for (const auto& a : acked) bytesInFlight_ -= a.bytesAcked;
  for (const auto& l : lost) bytesInFlight_ -= l.bytesLost;

  bool isRoundStart = false;
  if (!acked.empty()) {
    int64_t lastAcked = acked.back().packetNumber;
    if (currentRoundTripEnd_ == -1 || currentRoundTripEnd_ < lastAcked) {
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSentPacket_;
      isRoundStart = true;
    }
    if (isAtFullBandwidth_) {
      if (!lost.empty()) endRecoveryAt_ = lastSentPacket_;
      switch (recoveryState_) {
        case BbrRecoveryState::RECOVERY_NONE:
          if (!lost.empty()) {
            recoveryState_ = BbrRecoveryState::RECOVERY_CONSERVATION;
            recoveryWindow_ = 0;
            // The first round of recovery lasts until everything sent by now is answered.
            currentRoundTripEnd_ = lastSentPacket_;
          }
          break;
        case BbrRecoveryState::RECOVERY_CONSERVATION:
        case BbrRecoveryState::RECOVERY_GROWTH:
          if (recoveryState_ == BbrRecoveryState::RECOVERY_CONSERVATION && isRoundStart) {
            recoveryState_ = BbrRecoveryState::RECOVERY_GROWTH;
          }
          if (lost.empty() && lastAcked > endRecoveryAt_) {
            recoveryState_ = BbrRecoveryState::RECOVERY_NONE;
          }
          break;
      }
    }
  }

  AckEventSample sample = sampler_.OnCongestionEvent(
      eventTime, acked, lost, maxBandwidth_.GetBest(), quic::kInfiniteBandwidth, roundTripCount_);
  if (sample.lastSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastSendState.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  if (sampler_.totalBytesAcked != ackedBefore &&
      (!sample.maxRateAppLimited || sample.maxRate > maxBandwidth_.GetBest())) {
    maxBandwidth_.Update(sample.maxRate, roundTripCount_);
  }
  bool minRttExpired = false;
  if (sample.eventMinRtt != quic::kInfiniteRtt) {
    minRttExpired = minRtt_ != 0 && eventTime > minRttTimestamp_ + kMinRttExpiry;
    if (minRttExpired || sample.eventMinRtt < minRtt_ || minRtt_ == 0) {
      minRtt_ = sample.eventMinRtt;
      minRttTimestamp_ = eventTime;
    }
  }
  const int64_t bytesLost = sampler_.totalBytesLost - lostBefore;
  const int64_t excessAcked = sample.eventExtraAcked;
  if (!lost.empty()) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }
  if (mode_ == BbrMode::PROBE_BW) UpdateGainCyclePhase(eventTime, priorInFlight, !lost.empty());
  if (isRoundStart && !isAtFullBandwidth_) CheckIfFullBandwidthReached(sample.lastSendState);
  MaybeExitStartupOrDrain(eventTime);
  MaybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  const int64_t bytesAcked = sampler_.totalBytesAcked - ackedBefore;
  CalculatePacingRate(bytesLost);
  CalculateCongestionWindow(bytesAcked, excessAcked);
  CalculateRecoveryWindow(bytesAcked, bytesLost);

  if (!acked.empty()) {
    sampler_.RemoveUpTo(acked.back().packetNumber - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveUpTo(lost.back().packetNumber + 1);
  }
  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

void BbrSender::EnterProbeBandwidthMode(int64_t now) {
  mode_ = BbrMode::PROBE_BW;
  congestionWindowGain_ = congestionWindowGainConstant_;
  // Any phase but the one that drains (index 1).
  int offset = static_cast<int>(std::uniform_int_distribution<int>(0, 9999)(random_) % 7);
  cycleCurrentOffset_ = offset > 0 ? offset + 1 : 0;
  lastCycleStart_ = now;
  pacingGain_ = kGainCycle[cycleCurrentOffset_];
}

void BbrSender::UpdateGainCyclePhase(int64_t now, int64_t priorInFlight, bool hasLosses) {
  bool advance = now > lastCycleStart_ + MinRtt();
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < TargetCongestionWindow(pacingGain_)) {
    advance = false;
  }
  if (pacingGain_ < 1 && bytesInFlight_ <= TargetCongestionWindow(1.0)) advance = true;
  if (!advance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % 8;
  lastCycleStart_ = now;
  double next = kGainCycle[cycleCurrentOffset_];
  if (drainToTarget_ && pacingGain_ < 1 && next == 1 &&
      bytesInFlight_ > TargetCongestionWindow(1.0)) {
    return;  // keep draining until the target is reached
  }
  pacingGain_ = next;
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& lastSendState) {
  if (lastSampleIsAppLimited_) return;
  Bandwidth best = maxBandwidth_.GetBest();
  if (best >= ScaleBandwidth(bandwidthAtLastRound_, kStartupGrowthTarget)) {
    bandwidthAtLastRound_ = best;
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.Tracker().Reset(roundTripCount_);
    return;
  }
  ++roundsWithoutBandwidthGain_;
  bool lossy =
      numLossEventsInRound_ >= kStartupLossEvents && lastSendState.isValid &&
      lastSendState.bytesInFlight > 0 && bytesLostInRound_ > 0 &&
      bytesLostInRound_ >
          static_cast<int64_t>(kStartupLossRate * static_cast<double>(lastSendState.bytesInFlight));
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_ || lossy) isAtFullBandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(int64_t now) {
  if (mode_ == BbrMode::STARTUP && isAtFullBandwidth_) {
    mode_ = BbrMode::DRAIN;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  if (mode_ == BbrMode::DRAIN && bytesInFlight_ <= TargetCongestionWindow(1.0)) {
    EnterProbeBandwidthMode(now);
  }
}

void BbrSender::MaybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != BbrMode::PROBE_RTT) {
    mode_ = BbrMode::PROBE_RTT;
    pacingGain_ = 1;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == BbrMode::PROBE_RTT) {
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttExtraBytes) {
        exitProbeRttAt_ = now + kProbeRttDuration;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          EnterProbeBandwidthMode(now);
        } else {
          EnterStartupMode();
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BbrSender::CalculatePacingRate(int64_t bytesLost) {
  Bandwidth best = maxBandwidth_.GetBest();
  if (best == 0) return;
  Bandwidth target = ScaleBandwidth(best, pacingGain_);
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  if (pacingRate_ == 0 && rttStats_ != nullptr && rttStats_->MinRtt() != 0) {
    pacingRate_ = bitRate(initialCongestionWindow_, rttStats_->MinRtt());
    return;
  }
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
             initialCongestionWindow_)) {
      int64_t minRtt = rttStats_ != nullptr ? rttStats_->MinRtt() : 0;
      pacingRate_ = std::max(target, bitRate(cwndToCalculateMinPacingRate_, minRtt));
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  pacingRate_ = std::max(pacingRate_, target);
}

void BbrSender::CalculateCongestionWindow(int64_t bytesAcked, int64_t excessAcked) {
  if (mode_ == BbrMode::PROBE_RTT) return;
  int64_t target = TargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    target += sampler_.Tracker().Get();
  } else if (enableAckAggregationDuringStartup_) {
    target += excessAcked;
  }
  if (isAtFullBandwidth_) {
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.totalBytesAcked < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = std::clamp(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
}

void BbrSender::CalculateRecoveryWindow(int64_t bytesAcked, int64_t bytesLost) {
  if (recoveryState_ == BbrRecoveryState::RECOVERY_NONE) return;
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = std::max(bytesInFlight_ + bytesAcked, minCongestionWindow_);
    return;
  }
  if (recoveryWindow_ >= bytesLost) {
    recoveryWindow_ -= bytesLost;
  } else {
    recoveryWindow_ = maxDatagramSize_;
  }
  if (recoveryState_ == BbrRecoveryState::RECOVERY_GROWTH) recoveryWindow_ += bytesAcked;
  recoveryWindow_ = std::max(recoveryWindow_, bytesInFlight_ + bytesAcked);
  recoveryWindow_ = std::max(recoveryWindow_, minCongestionWindow_);
}

std::unique_ptr<quic::CongestionControl> NewBbrSender(int64_t maxDatagramSize,
                                                      int64_t initialWindow, int64_t maxWindow,
                                                      std::string profile) {
  return std::make_unique<BbrSender>(maxDatagramSize, initialWindow, maxWindow, std::move(profile));
}

}  // namespace tessik::transport::tuic::congestion_v2
