#include "root/start_gate.h"

#include "model/app_log.h"
#include "shell/single_instance.h"

namespace tessik::app::root {

StartGate::StartGate() : single_(std::make_unique<shell::SingleInstance>()) {}

StartGate::~StartGate() = default;

bool StartGate::admit(const std::vector<std::string>& args, const QString& home) {
  if (single_->handOver(args)) return false;
  lock_ = std::make_unique<QLockFile>(home + "/tessik.lock");
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) return false;
  // Later starts are served from here on; one that comes before the window exists shows it
  // as soon as it does.
  if (!single_->listen([this](std::vector<std::string>) {
        if (onActivated_) {
          onActivated_();
        } else {
          activationPending_ = true;
        }
      })) {
    logApp("single instance: cannot listen: " + single_->errorString().toStdString(),
           AppLogLevel::warning);
  }
  return true;
}

void StartGate::setOnActivated(std::function<void()> show) {
  onActivated_ = std::move(show);
  if (activationPending_ && onActivated_) {
    activationPending_ = false;
    onActivated_();
  }
}

void StartGate::releaseLock() {
  if (lock_) lock_->unlock();
}

void StartGate::decideRoute(std::function<void(std::string route)> go) const {
  if (!decider_) {
    go(kHomeRoute);
    return;
  }
  auto answered = std::make_shared<bool>(false);
  decider_([answered, go = std::move(go)](std::string route) {
    if (*answered) return;
    *answered = true;
    go(std::move(route));
  });
}

}  // namespace tessik::app::root
