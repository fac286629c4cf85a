#include "transport/hysteria/congestion/brutal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessik::transport::hysteria::congestion {

namespace {

constexpr int64_t kSlotCount = 5;
constexpr uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kCongestionWindowMultiplier = 1.5;
constexpr int64_t kInitialWindow = 10240;
constexpr int64_t kBurstInterval = 2'000'000;  // ns
constexpr int64_t kMinBurstPackets = 10;
constexpr int64_t kMinPacingDelay = 1'000'000;  // ns
constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

int64_t pacer::Bandwidth() const {
  double rate = static_cast<double>(bps_) / *ackRate_;
  if (!(rate < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(rate);
}

int64_t pacer::MaxBurstSize() const {
  int64_t rate = Bandwidth();
  // 2 ms of sending; at rates where the product leaves 64 bits, the burst is that large anyway.
  int64_t burst = rate > std::numeric_limits<int64_t>::max() / kBurstInterval
                      ? std::numeric_limits<int64_t>::max() / 2
                      : rate * kBurstInterval / kNanosPerSecond;
  return std::max(burst, kMinBurstPackets * maxDatagramSize_);
}

int64_t pacer::Budget(int64_t now) const {
  int64_t limit = MaxBurstSize();
  if (lastSentTime_ == 0) return limit;
  int64_t elapsed = std::max<int64_t>(now - lastSentTime_, 0);
  int64_t rate = Bandwidth();
  // rate × elapsed leaves 64 bits after long silence at high rates: the budget is then full.
  if (rate != 0 && elapsed > std::numeric_limits<int64_t>::max() / rate) return limit;
  int64_t refill = rate * elapsed / kNanosPerSecond;
  if (refill >= limit - budgetAtLastSent_) return limit;
  return std::min(limit, budgetAtLastSent_ + refill);
}

void pacer::SentPacket(int64_t sentTime, int64_t size) {
  int64_t budget = Budget(sentTime);
  budgetAtLastSent_ = budget >= size ? budget - size : 0;
  lastSentTime_ = sentTime;
}

int64_t pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  int64_t rate = Bandwidth();
  // No rate (an agreed rate of 0) sends nothing: the window is 0 as well.
  if (rate <= 0) return lastSentTime_ + kMinPacingDelay;
  double wait = std::ceil(static_cast<double>(maxDatagramSize_ - budgetAtLastSent_) * 1e9 /
                          static_cast<double>(rate));
  int64_t d = static_cast<int64_t>(wait);
  return lastSentTime_ + std::max(d, kMinPacingDelay);
}

BrutalSender::BrutalSender(uint64_t bps) : bps_(bps), pacer_(&ackRate_, bps) {}

std::unique_ptr<BrutalSender> NewBrutalSender(uint64_t bps) {
  return std::make_unique<BrutalSender>(bps);
}

bool BrutalSender::CanSend(int64_t bytesInFlight) {
  return bytesInFlight < GetCongestionWindow();
}

int64_t BrutalSender::GetCongestionWindow() const {
  int64_t rtt =
      rttStats_ == nullptr ? 0 : std::max(rttStats_->LatestRtt(), rttStats_->SmoothedRtt());
  if (rtt <= 0) return kInitialWindow;
  double seconds =
      static_cast<double>(rtt / kNanosPerSecond) + static_cast<double>(rtt % kNanosPerSecond) / 1e9;
  double window = kCongestionWindowMultiplier * (seconds * static_cast<double>(bps_)) / ackRate_;
  if (!(window < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(window);
}

bool BrutalSender::HasPacingBudget(int64_t now) {
  return pacer_.Budget(now) >= maxDatagramSize_;
}

void BrutalSender::OnPacketSent(int64_t sentTime, int64_t, int64_t, int64_t bytes, bool) {
  pacer_.SentPacket(sentTime, bytes);
}

void BrutalSender::SetMaxDatagramSize(int64_t size) {
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

int64_t BrutalSender::TimeUntilSend(int64_t) {
  return pacer_.TimeUntilSend();
}

void BrutalSender::OnCongestionEventEx(int64_t, int64_t eventTime,
                                       std::span<const quic::AckedPacketInfo> acked,
                                       std::span<const quic::LostPacketInfo> lost) {
  int64_t second = eventTime / kNanosPerSecond;
  auto& slot = pktInfoSlots_[static_cast<size_t>(second % kSlotCount)];
  if (slot.Timestamp == second) {
    slot.AckCount += acked.size();
    slot.LossCount += lost.size();
  } else {
    slot = {second, acked.size(), lost.size()};
  }
  uint64_t ackCount = 0, lossCount = 0;
  for (const auto& s : pktInfoSlots_) {
    if (s.Timestamp < second - kSlotCount) continue;
    ackCount += s.AckCount;
    lossCount += s.LossCount;
  }
  if (ackCount + lossCount < kMinSampleCount) {
    ackRate_ = 1.0;
    return;
  }
  ackRate_ = std::max(static_cast<double>(ackCount) / static_cast<double>(ackCount + lossCount),
                      kMinAckRate);
}

}  // namespace tessik::transport::hysteria::congestion
