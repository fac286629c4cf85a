#pragma once
// The earlier BBR sender, installed only for "bbr_vude_v1": the BBR mode machine (STARTUP,
// DRAIN, PROBE_BW with its eight-phase gain cycle, PROBE_RTT) and a recovery machine, fed by
// its own bandwidth sampler and two windowed filters. Everything happens in
// `OnCongestionEventEx`. Its bandwidth estimate is the window over the smoothed RTT, and it
// paces at 1.25 times that estimate; a round trip ends at the last packet acknowledged so far.
//
// A sender belongs to one QUIC connection and is called only from that connection's task.

#include <cstdint>
#include <deque>
#include <memory>
#include <random>

#include "component/quic/congestion.h"
#include "component/quic/pacer.h"

namespace tessik::transport::tuic::congestion {

using quic::Bandwidth;

// (bytes × 10^9 / duration) × 8: the bandwidth of `bytes` delivered over `duration` ns,
// saturating at the infinite bandwidth.
Bandwidth bitRate(int64_t bytes, int64_t duration);

// A filter keeping the best, second and third best samples within a window of time (here:
// round trips), the best one being the largest.
class WindowedFilter {
 public:
  explicit WindowedFilter(int64_t windowLength) : windowLength_(windowLength) {}
  void Update(uint64_t sample, int64_t time);
  uint64_t GetBest() const { return estimates_[0].sample; }

 private:
  struct Sample {
    uint64_t sample = 0;
    int64_t time = 0;
  };
  static bool Beats(uint64_t a, uint64_t b) { return a >= b; }

  int64_t windowLength_;
  Sample estimates_[3];
};

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  int64_t totalBytesSent = 0;
  int64_t totalBytesAcked = 0;
  int64_t totalBytesLost = 0;
};

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  int64_t rtt = quic::kInfiniteRtt;
  SendTimeState stateAtSend;
};

// Delivery-rate samples from the records of sent packets, kept by packet number.
class BandwidthSampler {
 public:
  void OnPacketSent(int64_t sentTime, int64_t packetNumber, int64_t bytes, int64_t bytesInFlight,
                    bool retransmittable);
  BandwidthSample OnPacketAcked(int64_t ackTime, int64_t packetNumber);
  // A lost packet: its record goes, its bytes count as lost.
  void OnCongestionEvent(int64_t packetNumber);
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSendPacket;
  }
  size_t Records() const { return live_; }

  int64_t totalBytesSent = 0;
  int64_t totalBytesAcked = 0;
  int64_t totalBytesLost = 0;
  int64_t totalBytesSentAtLastAckedPacket = 0;
  int64_t lastAckedPacketSentTime = 0;
  int64_t lastAckedPacketAckTime = 0;
  int64_t lastSendPacket = 0;
  bool isAppLimited = false;
  int64_t endOfAppLimitedPhase = 0;

 private:
  struct ConnectionStateOnSentPacket {
    bool present = false;
    int64_t sendTime = 0;
    int64_t size = 0;
    int64_t totalBytesSentAtLastAckedPacket = 0;
    int64_t lastAckedPacketSentTime = 0;
    int64_t lastAckedPacketAckTime = 0;
    SendTimeState sendTimeState;
  };
  // The record of a packet number, or null.
  ConnectionStateOnSentPacket* Find(int64_t packetNumber);
  void Remove(ConnectionStateOnSentPacket& record);

  // Records by packet number from `base_` on; packet numbers only grow, so a ring of slots
  // (absent ones between) replaces a map and allocates nothing per packet once grown.
  std::deque<ConnectionStateOnSentPacket> records_;
  int64_t base_ = 0;
  size_t live_ = 0;
};

enum class bbrMode : uint8_t { STARTUP = 0, DRAIN = 1, PROBE_BW = 2, PROBE_RTT = 3 };
enum class bbrRecoveryState : uint8_t {
  RECOVERY_NONE = 0,
  RECOVERY_CONSERVATION = 1,
  RECOVERY_GROWTH = 2
};

class bbrSender final : public quic::CongestionControl {
 public:
  bbrSender(int64_t maxDatagramSize, int64_t initialWindow, int64_t initialMaxWindow);

  bool CanSend(int64_t bytesInFlight) override;
  int64_t GetCongestionWindow() const override;
  bool HasPacingBudget(int64_t now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() const override { return recoveryState_ != bbrRecoveryState::RECOVERY_NONE; }
  bool InSlowStart() const override { return mode_ == bbrMode::STARTUP; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t, int64_t, int64_t) override {}
  void OnPacketAcked(int64_t, int64_t, int64_t, int64_t) override {}
  void OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                    bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  // A smaller size is a programming error of the caller and ends the process.
  void SetMaxDatagramSize(int64_t size) override;
  void SetRTTStatsProvider(const quic::RttStats* stats) override { rttStats_ = stats; }
  int64_t TimeUntilSend(int64_t bytesInFlight) override;
  void OnCongestionEventEx(int64_t priorInFlight, int64_t eventTime,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  Bandwidth BandwidthEstimate() const;
  // 1.25 times the estimate in bytes per second; -1 (no limit) without an estimate.
  int64_t PacingRate() const;
  // The target window at gain `gain`: the bandwidth-delay product, at least the minimum.
  int64_t TargetWindow(double gain) const;
  int64_t MinWindow() const { return 4 * maxDatagramSize_; }

  bbrMode Mode() const { return mode_; }
  bbrRecoveryState RecoveryState() const { return recoveryState_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  int CycleOffset() const { return cycleCurrentOffset_; }
  int64_t RoundTripCount() const { return roundTripCount_; }
  int64_t MinRtt() const { return minRtt_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  const BandwidthSampler& Sampler() const { return sampler_; }
  const quic::Pacer& Pacer() const { return pacer_; }
  // Ack aggregation at `t` with `b` newly acknowledged bytes: the excess over what the best
  // bandwidth explains.
  int64_t UpdateAckAggregation(int64_t t, int64_t b);
  void SetAggregationEpoch(int64_t start, int64_t bytes) {
    aggregationEpochStartTime_ = start;
    aggregationEpochBytes_ = bytes;
  }
  void SeedRandom(uint64_t seed) { random_.seed(seed); }

 private:
  bool UpdateBandwidthAndMinRtt(int64_t now, std::span<const quic::AckedPacketInfo> acked);
  void UpdateRecoveryState(bool hasLosses, bool isRoundStart);
  void UpdateGainCyclePhase(int64_t now, int64_t priorInFlight, bool hasLosses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(int64_t now);
  void MaybeEnterOrExitProbeRtt(int64_t now, bool isRoundStart, bool minRttExpired);
  void EnterProbeBandwidthMode(int64_t now);
  void CalculateCongestionWindow(int64_t bytesAcked);
  void CalculateRecoveryWindow(int64_t bytesAcked, int64_t bytesLost);
  int64_t RttForRules() const;

  bbrMode mode_ = bbrMode::STARTUP;
  const quic::RttStats* rttStats_ = nullptr;
  int64_t bytesInFlight_ = 0;
  BandwidthSampler sampler_;

  int64_t roundTripCount_ = 0;
  int64_t lastSendPacket_ = 0;
  int64_t currentRoundTripEnd_ = 0;

  WindowedFilter maxBandwidth_;
  WindowedFilter maxAckHeight_;
  int64_t aggregationEpochStartTime_ = 0;
  int64_t aggregationEpochBytes_ = 0;

  int64_t minRtt_ = 0;
  int64_t minRttTimestamp_ = 0;

  int64_t congestionWindow_;
  int64_t initialCongestionWindow_;

  double pacingGain_ = 1.0;
  double congestionWindowGain_ = 1.0;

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

  bbrRecoveryState recoveryState_ = bbrRecoveryState::RECOVERY_NONE;
  int64_t endRecoveryAt_ = 0;
  int64_t recoveryWindow_;

  int64_t maxDatagramSize_;
  quic::Pacer pacer_;
  std::mt19937_64 random_;
};

// The sender for "bbr_vude_v1": datagram size P, window W × 1280, maximum 12,800,000.
std::unique_ptr<bbrSender> NewBBRSender(int64_t maxDatagramSize, int64_t initialWindow,
                                        int64_t initialMaxWindow);

}  // namespace tessik::transport::tuic::congestion
