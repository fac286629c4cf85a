#pragma once
// Brutal: the sender of Hysteria version 1. The client and the server agree on a rate in their
// hellos; the sender then keeps that rate whatever the loss, and raises it by the share of
// packets it sees lost (up to 1.25 times), so that what arrives stays near the agreed rate.
// The window is 1.5 bandwidth-delay products at the compensated rate; its own pacer spreads
// the packets at that rate with bursts of 2 ms (at least 10 datagrams).
//
// Loss is measured per second of the event clock in five slots: the ack rate is the share of
// acknowledged packets over the slots of the last five seconds, used once 50 packets were
// counted, and never taken below 0.8.
//
// It belongs to one QUIC connection and is called only from that connection's task.

#include <array>
#include <cstdint>
#include <memory>

#include "component/quic/congestion.h"
#include "component/quic/pacer.h"

namespace tessik::transport::hysteria::congestion {

class BrutalSender final : public quic::CongestionControl {
 public:
  // `bps`: the agreed rate in bytes per second.
  explicit BrutalSender(uint64_t bps);

  bool CanSend(int64_t bytesInFlight) override;
  int64_t GetCongestionWindow() const override;
  bool HasPacingBudget(int64_t now) override;
  bool InRecovery() const override { return false; }
  bool InSlowStart() const override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(int64_t, int64_t, int64_t) override {}
  void OnPacketAcked(int64_t, int64_t, int64_t, int64_t) override {}
  void OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t packetNumber, int64_t bytes,
                    bool retransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  // A smaller size is accepted too.
  void SetMaxDatagramSize(int64_t size) override;
  void SetRTTStatsProvider(const quic::RttStats* stats) override { rttStats_ = stats; }
  int64_t TimeUntilSend(int64_t bytesInFlight) override;
  void OnCongestionEventEx(int64_t priorInFlight, int64_t eventTime,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;

  double AckRate() const { return ackRate_; }
  // The pacing rate in bytes per second: the agreed rate over the ack rate.
  int64_t Bandwidth() const;
  const quic::Pacer& Pacer() const { return pacer_; }

 private:
  struct pktInfo {
    int64_t Timestamp = 0;
    uint64_t AckCount = 0;
    uint64_t LossCount = 0;
  };

  const quic::RttStats* rttStats_ = nullptr;
  uint64_t bps_;
  int64_t maxDatagramSize_ = 1252;
  double ackRate_ = 1.0;
  quic::Pacer pacer_;
  std::array<pktInfo, 5> pktInfoSlots_{};
};

std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps);

}  // namespace tessik::transport::hysteria::congestion
