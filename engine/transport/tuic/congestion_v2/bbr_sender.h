#pragma once
// The second BBR sender, installed for "bbr" and "bbr_vude_v2": BBR's STARTUP, DRAIN,
// PROBE_BW (an eight-phase pacing-gain cycle) and PROBE_RTT modes with recovery states, a
// loss-based STARTUP exit and three profiles ("standard", "aggressive", "conservative") that
// change its gains and switch refinements on. Its bandwidth is the best of a windowed maximum
// filter over the sampler's delivery rates; it paces at gain times that bandwidth; a round
// trip ends at the last packet sent when it began. Everything happens in
// `OnCongestionEventEx`.
//
// A sender belongs to one QUIC connection and is called only from that connection's task.

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "component/quic/congestion.h"
#include "component/quic/pacer.h"
#include "transport/tuic/congestion_v2/bandwidth_sampler.h"

namespace tessik::transport::tuic::congestion_v2 {

enum class BbrMode : uint8_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
enum class BbrRecoveryState : uint8_t {
  RECOVERY_NONE = 0,
  RECOVERY_CONSERVATION = 1,
  RECOVERY_GROWTH = 2
};

class BbrSender final : public quic::CongestionControl {
 public:
  // `profile`: "standard", "aggressive" or "conservative"; any other text is "standard".
  BbrSender(int64_t maxDatagramSize, int64_t initialWindow, int64_t maxWindow, std::string profile);

  bool CanSend(int64_t bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  int64_t GetCongestionWindow() const override;
  bool HasPacingBudget(int64_t now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() const override { return recoveryState_ != BbrRecoveryState::RECOVERY_NONE; }
  bool InSlowStart() const override { return mode_ == BbrMode::STARTUP; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t, int64_t, int64_t) override {}
  void OnPacketAcked(int64_t, int64_t, int64_t, int64_t) override {}
  void OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                    bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  // A smaller size is a programming error of the caller and ends the process.
  void SetMaxDatagramSize(int64_t size) override;
  void SetRTTStatsProvider(const quic::RttStats* stats) override { rttStats_ = stats; }
  int64_t TimeUntilSend(int64_t) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(int64_t priorInFlight, int64_t eventTime,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  Bandwidth PacingRate() const;
  // The pacer's rate in bytes per second: at least 65536.
  int64_t BandwidthForPacer() const;
  int64_t TargetCongestionWindow(double gain) const;
  int64_t MinRtt() const;

  BbrMode Mode() const { return mode_; }
  BbrRecoveryState RecoveryState() const { return recoveryState_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  int64_t MinCongestionWindow() const { return minCongestionWindow_; }
  int64_t MaxCongestionWindow() const { return maxCongestionWindow_; }
  int64_t InitialCongestionWindow() const { return initialCongestionWindow_; }
  int64_t RoundTripCount() const { return roundTripCount_; }
  Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  BandwidthSampler& Sampler() { return sampler_; }

 private:
  void ApplyProfile(const std::string& profile);
  void EnterStartupMode();
  void EnterProbeBandwidthMode(int64_t now);
  void UpdateGainCyclePhase(int64_t now, int64_t priorInFlight, bool hasLosses);
  void CheckIfFullBandwidthReached(const SendTimeState& lastSendState);
  void MaybeExitStartupOrDrain(int64_t now);
  void MaybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired);
  void CalculatePacingRate(int64_t bytesLost);
  void CalculateCongestionWindow(int64_t bytesAcked, int64_t excessAcked);
  void CalculateRecoveryWindow(int64_t bytesAcked, int64_t bytesLost);

  const quic::RttStats* rttStats_ = nullptr;
  quic::Pacer pacer_;
  BbrMode mode_ = BbrMode::STARTUP;
  BandwidthSampler sampler_;
  int64_t roundTripCount_ = 0;
  int64_t lastSentPacket_ = -1;
  int64_t currentRoundTripEnd_ = -1;
  int64_t numLossEventsInRound_ = 0;
  int64_t bytesLostInRound_ = 0;
  MaxBandwidthFilter maxBandwidth_;
  int64_t minRtt_ = 0;
  int64_t minRttTimestamp_ = 0;
  int64_t congestionWindow_;
  int64_t initialCongestionWindow_;
  int64_t maxCongestionWindow_;
  int64_t minCongestionWindow_;
  std::string profile_;
  double highGain_ = 2.885;
  double highCwndGain_ = 2.0;
  double drainGain_ = 1.0 / 2.885;
  Bandwidth pacingRate_ = 0;
  double pacingGain_ = 1;
  double congestionWindowGain_ = 1;
  double congestionWindowGainConstant_ = 2.0;
  int64_t numStartupRtts_ = 3;
  int cycleCurrentOffset_ = 0;
  int64_t lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  int64_t exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  BbrRecoveryState recoveryState_ = BbrRecoveryState::RECOVERY_NONE;
  int64_t endRecoveryAt_ = -1;
  int64_t recoveryWindow_;
  bool enableAckAggregationDuringStartup_ = false;
  bool expireAckAggregationInStartup_ = false;
  bool drainToTarget_ = false;
  bool detectOvershooting_ = false;
  int64_t bytesLostWhileDetectingOvershooting_ = 0;
  uint8_t bytesLostMultiplierWhileDetectingOvershooting_ = 2;
  int64_t cwndToCalculateMinPacingRate_;
  int64_t maxDatagramSize_;
  int64_t bytesInFlight_ = 0;
  std::minstd_rand random_;
};

// The sender as "bbr" and "bbr_vude_v2" install it.
std::unique_ptr<quic::CongestionControl> NewBbrSender(int64_t maxDatagramSize,
                                                      int64_t initialWindow, int64_t maxWindow,
                                                      std::string profile);

}  // namespace tessik::transport::tuic::congestion_v2
