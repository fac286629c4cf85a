#pragma once
// The pacer of the senders that set a rate of their own: a byte budget that refills at the
// owner's rate up to a burst of 2 ms of it (10 datagrams at least). A datagram short of
// budget waits a least delay (1 ms unless the owner sets another), so that a high rate does
// not wake the connection for every packet.
//
// Units as in congestion.h: bytes, monotonic nanoseconds (0: never sent), rates in bytes per
// second. A pacer belongs to its owner's connection and is called only from its task.

#include <cstdint>

namespace tessik::quic {

class Pacer {
 public:
  // The owner's rate in bytes per second; a negative rate sets no limit.
  using RateOf = int64_t (*)(const void* owner);

  Pacer(const void* owner, RateOf rate, int64_t minDelay = 1'000'000)
      : owner_(owner), rate_(rate), minDelay_(minDelay) {}

  int64_t Rate() const { return rate_(owner_); }
  int64_t MaxBurstSize() const;
  // Bytes that may leave at `now`.
  int64_t Budget(int64_t now) const;
  void SentPacket(int64_t sentTime, int64_t size);
  // The instant at which a full datagram's budget is reached; 0: now.
  int64_t TimeUntilSend() const;
  void SetMaxDatagramSize(int64_t size) { maxDatagramSize_ = size; }

 private:
  int64_t BurstAt(int64_t rate) const;

  const void* owner_;
  RateOf rate_;
  int64_t minDelay_;
  int64_t maxDatagramSize_ = 1252;
  int64_t budgetAtLastSent_ = 10 * 1252;
  int64_t lastSentTime_ = 0;
};

}  // namespace tessik::quic
