#pragma once
// The congestion-control hook of a QUIC connection, its RTT statistics and the built-in
// controller (CUBIC, or NewReno) that a connection runs until a caller installs another.
//
// Units: byte counts are signed 64-bit bytes, packet numbers signed 64-bit, instants
// monotonic nanoseconds (0: unset), `Bandwidth` bits per second with all bits set meaning
// infinite. A controller belongs to one connection and is called only from its task.

#include <cstdint>
#include <limits>
#include <memory>
#include <span>

namespace tessik::quic {

using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();
inline constexpr int64_t kInfiniteRtt = std::numeric_limits<int64_t>::max();

// The connection's RTT statistics (RFC 9002, section 5), durations in nanoseconds, 0 before
// the first sample.
class RttStats {
 public:
  int64_t LatestRtt() const { return latest_; }
  int64_t MinRtt() const { return min_; }
  int64_t SmoothedRtt() const { return smoothed_; }
  int64_t MeanDeviation() const { return var_; }
  int64_t MaxAckDelay() const { return maxAckDelay_; }
  void SetMaxAckDelay(int64_t d) { maxAckDelay_ = d; }
  // A sample from a newly acknowledged largest packet.
  void Update(int64_t sample, int64_t ackDelay, bool handshakeConfirmed);
  // Loss-detection time threshold and the probe time-out base (without back-off).
  int64_t LossDelay() const;
  int64_t Pto(bool includeAckDelay) const;

 private:
  int64_t latest_ = 0;
  int64_t min_ = 0;
  int64_t smoothed_ = 0;
  int64_t var_ = 0;
  int64_t maxAckDelay_ = 25'000'000;
};

struct AckedPacketInfo {
  int64_t packetNumber = 0;
  int64_t bytesAcked = 0;
  int64_t receivedTime = 0;
};
struct LostPacketInfo {
  int64_t packetNumber = 0;
  int64_t bytesLost = 0;
};

// What the connection asks of its controller, and in which order it calls (see the notes at
// each call site in connection.cpp): `SetRTTStatsProvider` on installation; `OnPacketSent`
// per sent packet with the bytes in flight after it; `CanSend`, `HasPacingBudget` before a
// send and `TimeUntilSend` to arm the send timer; per acknowledgement `MaybeExitSlowStart`
// after an RTT sample, `OnCongestionEvent` per lost packet, `OnPacketAcked` per newly acked
// packet in order, and `OnCongestionEventEx` once with both lists.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual bool CanSend(int64_t bytesInFlight) = 0;
  virtual int64_t GetCongestionWindow() const = 0;
  virtual bool HasPacingBudget(int64_t now) = 0;
  virtual bool InRecovery() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(int64_t packetNumber, int64_t lostBytes,
                                 int64_t priorInFlight) = 0;
  virtual void OnPacketAcked(int64_t packetNumber, int64_t ackedBytes, int64_t priorInFlight,
                             int64_t eventTime) = 0;
  virtual void OnPacketSent(int64_t sentTime, int64_t bytesInFlight, int64_t packetNumber,
                            int64_t bytes, bool retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  virtual void SetMaxDatagramSize(int64_t size) = 0;
  virtual void SetRTTStatsProvider(const RttStats* stats) = 0;
  // The instant at which the next packet may leave; 0 means now.
  virtual int64_t TimeUntilSend(int64_t bytesInFlight) = 0;
  virtual void OnCongestionEventEx(int64_t priorInFlight, int64_t eventTime,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
};

// The built-in sender: CUBIC (RFC 9438) or NewReno (RFC 9002, section 7), slow start with a
// hybrid exit on RTT growth, paced at 1.25 times cwnd/srtt with a burst of 10 datagrams.
std::unique_ptr<CongestionControl> NewDefaultController(bool reno, int64_t maxDatagramSize);

// The current monotonic time in nanoseconds.
int64_t MonotonicNanos();

}  // namespace tessik::quic
