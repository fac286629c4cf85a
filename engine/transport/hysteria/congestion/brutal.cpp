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
constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

int64_t BrutalSender::Bandwidth() const {
  double rate = static_cast<double>(bps_) / ackRate_;
  if (!(rate < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(rate);
}

BrutalSender::BrutalSender(uint64_t bps)
    : bps_(bps), pacer_(this, [](const void* self) {
        return static_cast<const BrutalSender*>(self)->Bandwidth();
      }) {}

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
