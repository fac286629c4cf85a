#pragma once
// The bandwidth sampler of the second BBR sender: for every sent packet the connection's
// delivery state at that moment, turned into a delivery-rate sample when the packet is
// acknowledged (the smaller of its send rate and its acknowledgement rate), folded into one
// sample per acknowledgement event, and the bytes that arrived beyond what the estimated
// bandwidth explains (the max-ack-height tracker). With overestimate avoidance the reference
// point of the acknowledgement rate is picked among recent aggregation epochs.
//
// Also the containers it is built on: a growable ring, a queue indexed by packet number over
// it, and the three-sample windowed filter. Everything belongs to one sender, called only from
// its connection's task.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "component/quic/congestion.h"

namespace tessik::transport::tuic::congestion_v2 {

using quic::Bandwidth;

// A ring that doubles when full and never shrinks; front and back of an empty ring are the
// callers' error.
template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity = 0) : ring_(capacity) {}
  size_t Len() const {
    if (full_) return ring_.size();
    return tail_ >= head_ ? tail_ - head_ : tail_ + ring_.size() - head_;
  }
  bool Empty() const { return !full_ && head_ == tail_; }
  size_t Capacity() const { return ring_.size(); }
  void PushBack(const T& v) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = v;
    tail_ = (tail_ + 1) % ring_.size();
    if (tail_ == head_) full_ = true;
  }
  void PopFront() {
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
  }
  T& Front() { return ring_[head_]; }
  T& Back() { return ring_[(tail_ + ring_.size() - 1) % ring_.size()]; }
  T& At(size_t i) { return ring_[(head_ + i) % ring_.size()]; }
  const T& At(size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  void Clear() {
    std::fill(ring_.begin(), ring_.end(), T{});
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  void Grow() {
    size_t len = Len();
    std::vector<T> grown(ring_.empty() ? 1 : ring_.size() * 2);
    for (size_t i = 0; i < len; ++i) grown[i] = At(i);
    ring_ = std::move(grown);
    head_ = 0;
    tail_ = len;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

// Values by packet number, numbers only growing; skipped numbers hold absent slots.
template <typename T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t capacity) : entries_(capacity) {}
  bool Emplace(int64_t packetNumber, const T& value) {
    if (packetNumber == -1) return false;
    if (presentEntries_ == 0) {
      entries_.PushBack({true, value});
      presentEntries_ = 1;
      firstPacket_ = packetNumber;
      return true;
    }
    int64_t last = firstPacket_ + static_cast<int64_t>(entries_.Len()) - 1;
    if (packetNumber <= last) return false;
    for (int64_t n = last + 1; n < packetNumber; ++n) entries_.PushBack({false, T{}});
    entries_.PushBack({true, value});
    ++presentEntries_;
    return true;
  }
  // The value of a packet, or null; valid until the queue changes.
  T* Get(int64_t packetNumber) {
    if (packetNumber == -1 || entries_.Empty() || packetNumber < firstPacket_ ||
        packetNumber >= firstPacket_ + static_cast<int64_t>(entries_.Len())) {
      return nullptr;
    }
    Entry& e = entries_.At(static_cast<size_t>(packetNumber - firstPacket_));
    return e.present ? &e.value : nullptr;
  }
  void RemoveUpTo(int64_t packetNumber) {
    while (!entries_.Empty() && firstPacket_ != -1 && firstPacket_ < packetNumber) {
      if (entries_.Front().present) --presentEntries_;
      entries_.PopFront();
      ++firstPacket_;
    }
    Clearup();
  }
  int64_t FirstPacket() const { return firstPacket_; }
  size_t Len() const { return entries_.Len(); }
  int64_t PresentEntries() const { return presentEntries_; }

 private:
  struct Entry {
    bool present = false;
    T value{};
  };
  void Clearup() {
    while (!entries_.Empty() && !entries_.Front().present) {
      entries_.PopFront();
      ++firstPacket_;
    }
    if (entries_.Empty()) firstPacket_ = -1;
  }

  RingBuffer<Entry> entries_;
  int64_t presentEntries_ = 0;
  int64_t firstPacket_ = -1;
};

// The best, second and third best samples within a window of round trips, by a comparator
// answering positive, zero or negative.
template <typename T, int (*Compare)(const T&, const T&)>
class WindowedFilter {
 public:
  struct Estimate {
    T sample{};
    int64_t time = 0;
  };
  explicit WindowedFilter(int64_t windowLength) : windowLength_(windowLength) {}
  void Update(const T& s, int64_t t) {
    auto& e = estimates_;
    if (Compare(e[0].sample, T{}) == 0 || Compare(s, e[0].sample) >= 0 ||
        t - e[2].time > windowLength_) {
      Reset(s, t);
      return;
    }
    if (Compare(s, e[1].sample) >= 0) {
      e[1] = e[2] = {s, t};
    } else if (Compare(s, e[2].sample) >= 0) {
      e[2] = {s, t};
    }
    if (t - e[0].time > windowLength_) {
      e[0] = e[1];
      e[1] = e[2];
      e[2] = {s, t};
      if (t - e[0].time > windowLength_) {
        e[0] = e[1];
        e[1] = e[2];
      }
      return;
    }
    if (Compare(e[1].sample, e[0].sample) == 0 && t - e[1].time > (windowLength_ >> 2)) {
      e[1] = e[2] = {s, t};
      return;
    }
    if (Compare(e[2].sample, e[1].sample) == 0 && t - e[2].time > (windowLength_ >> 1)) {
      e[2] = {s, t};
    }
  }
  void Reset(const T& s, int64_t t) { estimates_[0] = estimates_[1] = estimates_[2] = {s, t}; }
  void Clear() { estimates_ = {}; }
  const T& GetBest() const { return estimates_[0].sample; }
  const std::array<Estimate, 3>& Estimates() const { return estimates_; }

 private:
  int64_t windowLength_;
  std::array<Estimate, 3> estimates_{};
};

inline int CompareBandwidth(const Bandwidth& a, const Bandwidth& b) {
  return a > b ? 1 : a < b ? -1 : 0;
}
using MaxBandwidthFilter = WindowedFilter<Bandwidth, &CompareBandwidth>;

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  int64_t totalBytesSent = 0;
  int64_t totalBytesAcked = 0;
  int64_t totalBytesLost = 0;
  int64_t bytesInFlight = 0;
};

struct ExtraAckedEvent {
  int64_t extraAcked = 0;
  int64_t bytesAcked = 0;
  int64_t timeDelta = 0;
  int64_t round = 0;
};
inline int CompareExtraAcked(const ExtraAckedEvent& a, const ExtraAckedEvent& b) {
  return a.extraAcked > b.extraAcked ? 1 : a.extraAcked < b.extraAcked ? -1 : 0;
}

// The bytes acknowledged beyond what the bandwidth explains, per aggregation epoch.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(int64_t windowLength) : filter_(windowLength) {}
  // The extra bytes of this acknowledgement (0 when it starts a new epoch).
  int64_t Update(Bandwidth bandwidth, bool isNewMaxBandwidth, int64_t roundTripCount,
                 int64_t lastSentPacket, int64_t lastAckedPacket, int64_t ackTime,
                 int64_t bytesAcked);
  int64_t Get() const { return filter_.GetBest().extraAcked; }
  // All three estimates an empty event at `round`.
  void Reset(int64_t round) { filter_.Reset(ExtraAckedEvent{}, round); }

  double ackAggregationBandwidthThreshold = 1.0;
  bool reduceExtraAckedOnBandwidthIncrease = false;
  int64_t numAckAggregationEpochs = 0;

 private:
  WindowedFilter<ExtraAckedEvent, &CompareExtraAcked> filter_;
  int64_t aggregationEpochStartTime_ = 0;
  int64_t aggregationEpochBytes_ = 0;
  int64_t lastSentPacketNumberBeforeEpoch_ = -1;
};

struct AckEventSample {
  Bandwidth maxRate = 0;
  bool maxRateAppLimited = false;
  int64_t eventMinRtt = quic::kInfiniteRtt;
  SendTimeState lastSendState;
  int64_t eventExtraAcked = 0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(int64_t maxAckHeightWindow);

  void OnPacketSent(int64_t sentTime, int64_t packetNumber, int64_t bytes,
                    int64_t priorBytesInFlight, bool retransmittable);
  AckEventSample OnCongestionEvent(int64_t ackTime, std::span<const quic::AckedPacketInfo> acked,
                                   std::span<const quic::LostPacketInfo> lost,
                                   Bandwidth maxBandwidth, Bandwidth upperBound,
                                   int64_t roundTripCount);
  void OnAppLimited() {
    isAppLimited = true;
    endOfAppLimitedPhase = lastSentPacket;
  }
  void RemoveUpTo(int64_t packetNumber) { connectionStateMap_.RemoveUpTo(packetNumber); }
  // Switches overestimate avoidance on (never off).
  void EnableOverestimateAvoidance();
  bool OverestimateAvoidance() const { return overestimateAvoidance_; }
  MaxAckHeightTracker& Tracker() { return maxAckHeightTracker_; }
  // Packets with a record kept.
  int64_t Records() const { return connectionStateMap_.PresentEntries(); }

  int64_t totalBytesSent = 0;
  int64_t totalBytesAcked = 0;
  int64_t totalBytesLost = 0;
  int64_t lastSentPacket = -1;
  int64_t lastAckedPacket = -1;
  bool isAppLimited = false;
  int64_t endOfAppLimitedPhase = -1;

  struct AckPoint {
    int64_t ackTime = 0;
    int64_t totalBytesAcked = 0;
  };
  struct Sample {
    Bandwidth bandwidth = 0;
    int64_t rtt = 0;
    Bandwidth sendRate = quic::kInfiniteBandwidth;
    SendTimeState stateAtSend;
  };
  Sample OnPacketAcknowledged(int64_t ackTime, int64_t packetNumber);

 private:
  struct Record {
    int64_t sentTime = 0;
    int64_t size = 0;
    int64_t totalBytesSentAtLastAckedPacket = 0;
    int64_t lastAckedPacketSentTime = 0;
    int64_t lastAckedPacketAckTime = 0;
    SendTimeState sendTimeState;
  };
  SendTimeState OnPacketLost(int64_t packetNumber, int64_t bytes);
  void UpdateRecentAckPoints(int64_t ackTime, int64_t total);
  const AckPoint& LessRecentPoint() const;
  bool ChooseA0Point(int64_t totalBytesAcked, AckPoint& a0);
  int64_t OnAckEventEnd(Bandwidth bandwidth, bool isNewMaxBandwidth, int64_t roundTripCount);

  int64_t totalBytesSentAtLastAckedPacket_ = 0;
  int64_t lastAckedPacketSentTime_ = 0;
  int64_t lastAckedPacketAckTime_ = 0;
  PacketNumberIndexedQueue<Record> connectionStateMap_{256};
  std::array<AckPoint, 2> recentAckPoints_{};
  RingBuffer<AckPoint> a0Candidates_{256};
  MaxAckHeightTracker maxAckHeightTracker_;
  int64_t totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
};

}  // namespace tessik::transport::tuic::congestion_v2
