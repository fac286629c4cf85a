#include "root/start_gate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>

#include "model/app_log.h"
#include "shell/single_instance.h"

namespace tessik::app::root {
namespace {

// The per-user lock is the kernel's lock on the file, held while its descriptor is open: a
// killed run leaves nothing that blocks the next start, and taking it never waits for the disk
// (a lock file flushed to disk cost a start up to 150 ms on a busy disk). An older run's lock
// file is taken over the same way; the file names its holder's process for whoever looks.
int takeInstanceLock(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string holder = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const auto n = ::pwrite(fd, holder.data(), holder.size(), 0);
  }
  return fd;
}

}  // namespace

StartGate::StartGate() : single_(std::make_unique<shell::SingleInstance>()) {}

StartGate::~StartGate() {
  releaseLock();
}

bool StartGate::admit(const std::vector<std::string>& args, const QString& home) {
  if (single_->handOver(args)) return false;
  lockFd_ = takeInstanceLock(home + "/tessik.lock");
  if (lockFd_ < 0) return false;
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
  if (lockFd_ < 0) return;
  ::close(lockFd_);
  lockFd_ = -1;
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
