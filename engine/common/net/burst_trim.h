#pragma once
// Gives memory back to the system after a burst of connections has gone.
//
// The C allocator keeps what a burst of thousands of clients freed (in each worker's arena) for
// the next burst, so a process that once held many idle clients stays at its peak size for
// good. `BurstTrim` counts live connections; once the count falls to a quarter of a peak of at
// least `kMinBurst`, the freed memory is returned (malloc_trim) on a thread of its own, so no
// worker stalls while the arenas are walked, and only once closing has paused for `kQuiet`, so
// that the tail of the burst is returned too. A new peak must build up before the next trim,
// so steady traffic never trims.
//
// Setting a connection up (a TLS handshake) also leaves memory behind: its passing buffers are
// freed between the allocations the connection keeps, so the arenas stay at the size of the
// setup. `SetUp` counts finished setups; after `kMinBurst` of them the memory is returned
// likewise, once setups and closes have paused. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace tessik::net {

class BurstTrim {
 public:
  static constexpr int64_t kMinBurst = 256;
  static constexpr std::chrono::milliseconds kQuiet{300};

  // `trim` is called when a burst has gone; the default gives the memory back once closing
  // pauses, on a thread of its own that uses this object (so only for one that lives for the
  // process, as Connections()).
  explicit BurstTrim(std::function<void()> trim = {});

  // The process-wide counter of accepted connections.
  static BurstTrim& Connections();

  void Opened();
  void Closed();
  // One connection finished setting up.
  void SetUp();

  int64_t Live() const { return live_.load(std::memory_order_relaxed); }

  // Counts one connection for as long as it lives.
  class Hold {
   public:
    explicit Hold(BurstTrim& owner) : owner_(&owner) { owner_->Opened(); }
    Hold(Hold&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->Closed();
    }

   private:
    BurstTrim* owner_;
  };

 private:
  void TrimWhenQuiet();

  std::function<void()> trim_;
  std::atomic<int64_t> live_{0};
  // Closes and finished setups: the trimming thread waits until it stops moving.
  std::atomic<uint64_t> activity_{0};
  std::atomic<uint64_t> setups_{0};
  std::atomic<uint64_t> setupsAtTrim_{0};  // setups_ when setups last asked for a trim
  // A trimming thread waits for closing to pause; further falls join its trim.
  std::atomic<bool> trimming_{false};
  // Highest live count since the last trim.
  std::atomic<int64_t> peak_{0};
};

}  // namespace tessik::net
