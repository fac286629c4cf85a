#include "component/quic/congestion.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "component/quic/pacer.h"

namespace tessik::quic {

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RttStats::Update(int64_t sample, int64_t ackDelay, bool handshakeConfirmed) {
  if (sample <= 0) sample = 1;
  latest_ = sample;
  if (min_ == 0 || sample < min_) min_ = sample;
  if (smoothed_ == 0) {
    smoothed_ = sample;
    var_ = sample / 2;
    return;
  }
  if (handshakeConfirmed) ackDelay = std::min(ackDelay, maxAckDelay_);
  int64_t adjusted = sample;
  if (sample >= min_ + ackDelay) adjusted = sample - ackDelay;
  int64_t dev = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  var_ = (3 * var_ + dev) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

int64_t RttStats::LossDelay() const {
  int64_t base = std::max(latest_, smoothed_);
  if (base == 0) base = 333'000'000;
  return std::max<int64_t>(base * 9 / 8, 1'000'000);
}

int64_t RttStats::Pto(bool includeAckDelay) const {
  if (smoothed_ == 0) return 2 * 333'000'000;
  int64_t pto = smoothed_ + std::max<int64_t>(4 * var_, 1'000'000);
  if (includeAckDelay) pto += maxAckDelay_;
  return pto;
}

namespace {

// (a × b) / c without overflow, saturating at `cap`.
int64_t MulDiv(int64_t a, int64_t b, int64_t c, int64_t cap) {
  if (a <= 0 || b <= 0 || c <= 0) return 0;
  if (int64_t p = 0; !__builtin_mul_overflow(a, b, &p)) return std::min(p / c, cap);
  __int128 v = static_cast<__int128>(a) * b / c;
  return v > cap ? cap : static_cast<int64_t>(v);
}

class DefaultSender final : public CongestionControl {
 public:
  DefaultSender(bool reno, int64_t maxDatagramSize)
      : reno_(reno), mds_(maxDatagramSize), cwnd_(32 * maxDatagramSize) {
    pacer_.SetMaxDatagramSize(maxDatagramSize);
  }

  bool CanSend(int64_t bytesInFlight) override { return bytesInFlight < cwnd_; }
  int64_t GetCongestionWindow() const override { return cwnd_; }
  bool HasPacingBudget(int64_t now) override { return pacer_.Budget(now) >= mds_; }
  bool InRecovery() const override { return recoveryEnd_ >= 0 && !recoveryExited_; }
  bool InSlowStart() const override { return cwnd_ < ssthresh_; }

  void MaybeExitSlowStart() override {
    if (!InSlowStart() || rtt_ == nullptr) return;
    // Hybrid slow start: leave once the round's RTT grew clearly above the minimum.
    int64_t minRtt = rtt_->MinRtt();
    int64_t latest = rtt_->LatestRtt();
    if (minRtt == 0) return;
    if (++hystartSamples_ < 8) return;
    int64_t threshold = std::clamp<int64_t>(minRtt / 8, 4'000'000, 16'000'000);
    if (latest > minRtt + threshold && cwnd_ >= 16 * mds_) ssthresh_ = cwnd_;
  }

  void OnCongestionEvent(int64_t packetNumber, int64_t lostBytes, int64_t) override {
    if (lostBytes == 0 && packetNumber < 0) return;
    if (packetNumber <= recoveryEnd_) return;  // one reduction per window of loss
    recoveryEnd_ = largestSent_;
    recoveryExited_ = false;
    if (reno_) {
      cwnd_ = std::max(cwnd_ / 2, kMinWindow * mds_);
    } else {
      // Fast convergence: a window that shrank since the last loss leaves room sooner.
      int64_t w = cwnd_;
      wMax_ = w < wMax_ ? static_cast<int64_t>(w * (1.0 + kBeta) / 2.0) : w;
      cwnd_ = std::max(static_cast<int64_t>(w * kBeta), kMinWindow * mds_);
      epochStart_ = 0;
    }
    ssthresh_ = cwnd_;
  }

  void OnPacketAcked(int64_t packetNumber, int64_t ackedBytes, int64_t priorInFlight,
                     int64_t eventTime) override {
    if (packetNumber > recoveryEnd_) recoveryExited_ = true;
    if (InRecovery()) return;
    // A window the application does not fill does not grow.
    if (priorInFlight + 2 * mds_ < cwnd_ && !InSlowStart()) return;
    if (InSlowStart()) {
      cwnd_ = std::min(cwnd_ + ackedBytes, kMaxWindow * mds_);
      return;
    }
    if (reno_) {
      renoAcked_ += ackedBytes;
      if (renoAcked_ >= cwnd_) {
        renoAcked_ -= cwnd_;
        cwnd_ = std::min(cwnd_ + mds_, kMaxWindow * mds_);
      }
      return;
    }
    CubicGrow(ackedBytes, eventTime);
  }

  void OnPacketSent(int64_t sentTime, int64_t, int64_t packetNumber, int64_t bytes, bool) override {
    pacer_.SentPacket(sentTime, bytes);
    largestSent_ = std::max(largestSent_, packetNumber);
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(int64_t size) override {
    if (size < mds_) return;  // the connection only raises it
    if (cwnd_ == 32 * mds_) cwnd_ = 32 * size;
    mds_ = size;
    pacer_.SetMaxDatagramSize(size);
  }
  void SetRTTStatsProvider(const RttStats* stats) override { rtt_ = stats; }

  int64_t TimeUntilSend(int64_t) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(int64_t, int64_t, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

 private:
  static constexpr int64_t kMinWindow = 2;
  static constexpr int64_t kMaxWindow = 20000;
  static constexpr double kBeta = 0.7;
  static constexpr double kC = 0.4;

  // Bytes per second: 1.25 × cwnd / srtt; -1 (no pacing) before an RTT is known.
  static int64_t RateOf(const void* self) {
    const auto& s = *static_cast<const DefaultSender*>(self);
    if (s.rtt_ == nullptr || s.rtt_->SmoothedRtt() == 0) return -1;
    return MulDiv(s.cwnd_ + s.cwnd_ / 4, 1'000'000'000, s.rtt_->SmoothedRtt(), kInfiniteRtt);
  }

  void CubicGrow(int64_t ackedBytes, int64_t now) {
    double mss = static_cast<double>(mds_);
    if (epochStart_ == 0) {
      epochStart_ = now;
      if (wMax_ < cwnd_) wMax_ = cwnd_;
      k_ = std::cbrt((static_cast<double>(wMax_ - cwnd_) / mss) / kC);
      wEst_ = static_cast<double>(cwnd_);
    }
    double t = static_cast<double>(now - epochStart_) / 1e9;
    if (rtt_ != nullptr) t += static_cast<double>(rtt_->MinRtt()) / 1e9;
    double target = (kC * std::pow(t - k_, 3.0)) * mss + static_cast<double>(wMax_);
    // The Reno-friendly estimate keeps CUBIC at least as fast as NewReno would be.
    wEst_ += mss * (3.0 * (1 - kBeta) / (1 + kBeta)) * static_cast<double>(ackedBytes) /
             static_cast<double>(cwnd_);
    target = std::max(target, wEst_);
    double cw = static_cast<double>(cwnd_);
    target = std::clamp(target, cw, 1.5 * cw);
    cubicAcc_ += (target - cw) * static_cast<double>(ackedBytes) / cw;
    if (cubicAcc_ >= 1.0) {
      int64_t grow = static_cast<int64_t>(cubicAcc_);
      cubicAcc_ -= static_cast<double>(grow);
      cwnd_ = std::min(cwnd_ + grow, kMaxWindow * mds_);
    }
  }

  bool reno_;
  int64_t mds_;
  int64_t cwnd_;
  int64_t ssthresh_ = std::numeric_limits<int64_t>::max();
  int64_t recoveryEnd_ = -1;
  bool recoveryExited_ = true;
  int64_t largestSent_ = -1;
  int64_t renoAcked_ = 0;
  int64_t wMax_ = 0;
  int64_t epochStart_ = 0;
  double k_ = 0;
  double wEst_ = 0;
  double cubicAcc_ = 0;
  int hystartSamples_ = 0;
  const RttStats* rtt_ = nullptr;
  // Waits as short as 0.2 ms keep a window of a low-RTT path full.
  Pacer pacer_{this, &RateOf, 200'000};
};

}  // namespace

std::unique_ptr<CongestionControl> NewDefaultController(bool reno, int64_t maxDatagramSize) {
  return std::make_unique<DefaultSender>(reno, maxDatagramSize);
}

}  // namespace tessik::quic
