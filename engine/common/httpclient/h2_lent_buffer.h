#pragma once
// A body reader that finds nothing to read lends its buffer to the stream while it waits:
// DATA that arrives meanwhile is copied straight into it instead of into the stream's own
// buffer first (one copy per byte fewer on both HTTP/2 ends). Both roles use it the same way;
// all of it is touched under the owning connection's mutex.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

namespace tessik::h2 {

class LentBuffer {
 public:
  // Only while the stream's own buffer is empty, so that bytes stay in order.
  void Lend(std::span<uint8_t> into) {
    into_ = into;
    got_ = 0;
  }
  // Copies what fits of arriving bytes; returns how many it took (the rest goes to the stream's
  // own buffer, after these).
  size_t Fill(const uint8_t* data, size_t len) {
    size_t n = std::min(len, into_.size() - got_);
    if (n == 0) return 0;
    std::memcpy(into_.data() + got_, data, n);
    got_ += n;
    return n;
  }
  // A reader lent its buffer and has not reclaimed it yet (it will be back for more).
  bool Active() const { return !into_.empty(); }
  // Ends the loan; returns how many bytes the reader got.
  size_t Reclaim() {
    into_ = {};
    return std::exchange(got_, 0);
  }

 private:
  std::span<uint8_t> into_;
  size_t got_ = 0;
};

// Ends a loan when the waiting reader is torn down before it reclaimed it (its worker
// stopped), so that no DATA is copied into a buffer that is gone.
template <typename Mutex>
class LoanGuard {
 public:
  LoanGuard(Mutex& mu, LentBuffer& lent) : mu_(mu), lent_(lent) {}
  ~LoanGuard() {
    if (reclaimed_) return;
    std::lock_guard lock(mu_);
    lent_.Reclaim();
  }
  LoanGuard(const LoanGuard&) = delete;
  LoanGuard& operator=(const LoanGuard&) = delete;
  // Under the mutex.
  size_t Reclaim() {
    reclaimed_ = true;
    return lent_.Reclaim();
  }

 private:
  Mutex& mu_;
  LentBuffer& lent_;
  bool reclaimed_ = false;
};

}  // namespace tessik::h2
