#include "model/timers.h"

#include <QElapsedTimer>
#include <QTimer>

namespace tessik::app {
namespace {

class EventLoopTimers : public Timers {
 public:
  EventLoopTimers() { clock_.start(); }
  std::int64_t nowMs() override { return clock_.elapsed(); }
  Id start(std::int64_t delayMs, std::function<void()> fire) override {
    const Id id = ++next_;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, [this, id, fire = std::move(fire)] {
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      it->second->deleteLater();
      timers_.erase(it);
      fire();
    });
    timers_[id] = timer;
    timer->start(static_cast<int>(std::max<std::int64_t>(0, delayMs)));
    return id;
  }
  void cancel(Id id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }
  ~EventLoopTimers() override {
    for (auto& [id, timer] : timers_) delete timer;
  }

 private:
  QElapsedTimer clock_;
  Id next_ = 0;
  std::map<Id, QTimer*> timers_;
};

}  // namespace

std::shared_ptr<Timers> makeEventLoopTimers() {
  return std::make_shared<EventLoopTimers>();
}

Timers::Id FakeTimers::start(std::int64_t delayMs, std::function<void()> fire) {
  const Id id = ++next_;
  timers_[id] = {now_ + delayMs, std::move(fire)};
  return id;
}

void FakeTimers::cancel(Id id) {
  timers_.erase(id);
}

void FakeTimers::advance(std::int64_t ms) {
  const std::int64_t target = now_ + ms;
  while (true) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first <= target &&
          (due == timers_.end() || it->second.first < due->second.first)) {
        due = it;
      }
    }
    if (due == timers_.end()) break;
    now_ = due->second.first;
    auto fire = std::move(due->second.second);
    timers_.erase(due);
    fire();
  }
  now_ = target;
}

}  // namespace tessik::app
