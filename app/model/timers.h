#pragma once

// Time for the code that has timers (loading flags, debouncing): the event loop's own, or a
// fake that tests move by hand.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace tessik::app {

class Timers {
 public:
  using Id = std::uint64_t;
  virtual ~Timers() = default;
  virtual std::int64_t nowMs() = 0;
  // Runs `fire` once after the delay, on the event loop; returns an id for cancel().
  virtual Id start(std::int64_t delayMs, std::function<void()> fire) = 0;
  virtual void cancel(Id id) = 0;
};

// QTimer on the event loop of the calling thread; the monotonic clock.
std::shared_ptr<Timers> makeEventLoopTimers();

// Time stands still until advance() moves it; due timers then fire in order.
class FakeTimers : public Timers {
 public:
  std::int64_t nowMs() override { return now_; }
  Id start(std::int64_t delayMs, std::function<void()> fire) override;
  void cancel(Id id) override;
  void advance(std::int64_t ms);
  std::size_t pending() const { return timers_.size(); }

 private:
  std::int64_t now_ = 0;
  Id next_ = 0;
  std::map<Id, std::pair<std::int64_t, std::function<void()>>> timers_;
};

}  // namespace tessik::app
