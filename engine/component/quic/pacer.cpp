#include "component/quic/pacer.h"

#include <algorithm>
#include <cmath>

namespace tessik::quic {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kBurstInterval = 2'000'000;  // ns
constexpr int64_t kMinBurstPackets = 10;
// What an unlimited or saturated budget is: far above any burst, far below overflow.
constexpr int64_t kUnlimitedBytes = (int64_t{1} << 62) - 1;

// a × b / c for positive operands (0 otherwise), saturating at `cap`.
int64_t MulDivSat(int64_t a, int64_t b, int64_t c, int64_t cap) {
  if (a <= 0 || b <= 0 || c <= 0) return 0;
  // The pacer asks this for every packet: a 64-bit division when the product fits.
  if (int64_t p = 0; !__builtin_mul_overflow(a, b, &p)) return std::min(p / c, cap);
  __int128 v = static_cast<__int128>(a) * b / c;
  return v > cap ? cap : static_cast<int64_t>(v);
}

}  // namespace

int64_t Pacer::BurstAt(int64_t rate) const {
  if (rate < 0) return kUnlimitedBytes;
  return std::max(MulDivSat(rate, kBurstInterval, kNanosPerSecond, kUnlimitedBytes),
                  kMinBurstPackets * maxDatagramSize_);
}

int64_t Pacer::MaxBurstSize() const {
  return BurstAt(Rate());
}

int64_t Pacer::Budget(int64_t now) const {
  // The owner's rate is asked once: it divides, and this runs for every packet.
  int64_t rate = Rate();
  int64_t burst = BurstAt(rate);
  if (lastSentTime_ == 0 || rate < 0) return burst;
  // The refill saturates at the burst: a long silence at a high rate cannot overflow.
  int64_t refill = MulDivSat(rate, now - lastSentTime_, kNanosPerSecond, burst);
  return std::min(budgetAtLastSent_ + refill, burst);
}

void Pacer::SentPacket(int64_t sentTime, int64_t size) {
  int64_t budget = Budget(sentTime);
  budgetAtLastSent_ = budget >= size ? budget - size : 0;
  lastSentTime_ = sentTime;
}

int64_t Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  int64_t rate = Rate();
  if (rate < 0) return 0;
  // A rate of 0 never refills: the owner's window holds the data back, and the pacer only
  // asks to be looked at again.
  if (rate == 0) return lastSentTime_ + minDelay_;
  double wait = std::ceil(static_cast<double>(maxDatagramSize_ - budgetAtLastSent_) * 1e9 /
                          static_cast<double>(rate));
  int64_t d = wait >= 9e18 ? kUnlimitedBytes : static_cast<int64_t>(wait);
  return lastSentTime_ + std::max(d, minDelay_);
}

}  // namespace tessik::quic
