#include "shell/system_proxy_channel.h"

#include <QCoreApplication>
#include <QPointer>

#include "model/app_log.h"
#include "shell/proxy_guard.h"

namespace tessik::app::shell {

GuardProcess::GuardProcess(QString program, QString journalPath, QObject* parent)
    : QObject(parent), program_(std::move(program)), journalPath_(std::move(journalPath)) {}

GuardProcess::~GuardProcess() {
  stopping_ = true;
  if (process_ && process_->state() != QProcess::NotRunning) {
    // Without "clean", closing the pipe makes the guard restore; that is the intent here too.
    process_->closeWriteChannel();
    process_->waitForFinished(2000);
  }
}

void GuardProcess::start() {
  if (clean_ || stopping_) return;
  process_ = new QProcess(this);
  // The guard's output is only its own complaint; it must not die on a closed terminal.
  process_->setProcessChannelMode(QProcess::ForwardedChannels);
  QObject::connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus) {
    if (clean_ || stopping_) return;
    logApp("proxy guard ended (" + std::to_string(code) + "); starting it again",
           AppLogLevel::warning);
    process_->deleteLater();
    process_ = nullptr;
    start();
  });
  // Qt's pipes are close-on-exec: the core and every tool the app starts never hold the
  // write end, so the guard sees its end exactly when the app goes.
  process_->start(program_, {QString::fromUtf8(kProxyGuardArgument), journalPath_});
}

void GuardProcess::sendClean(int waitMs) {
  if (!process_) return;
  clean_ = true;
  process_->write((std::string(kGuardCleanLine) + "\n").c_str());
  process_->closeWriteChannel();
  process_->waitForFinished(waitMs);
}

SystemProxyChannel::SystemProxyChannel(std::unique_ptr<SystemProxy> proxy, QObject* parent)
    : QObject(parent), proxy_(std::move(proxy)) {
  hasBackend_ = proxy_->hasBackend();
  worker_ = new QObject();
  worker_->moveToThread(&thread_);
  QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.start();
}

SystemProxyChannel::~SystemProxyChannel() {
  *alive_ = false;
  thread_.quit();
  thread_.wait();
}

async::Future<bool> SystemProxyChannel::run(std::function<bool(SystemProxy&)> op, bool isStop) {
  async::Promise<bool> done;
  QPointer<QObject> self(this);
  SystemProxy* proxy = proxy_.get();
  auto alive = alive_;
  QMetaObject::invokeMethod(
      worker_,
      [=, this]() {
        const bool ok = op(*proxy);
        std::string error = proxy->lastError();
        QMetaObject::invokeMethod(
            self.data() ? self.data() : QCoreApplication::instance(),
            [=, this]() {
              if (*alive) {
                lastError_ = ok ? std::string() : error;
                if (isStop) restoredClean_ = ok;
                if (!ok) logApp("system proxy: " + error, AppLogLevel::warning);
              }
              done.set(ok);
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  return done.future();
}

async::Future<bool> SystemProxyChannel::startSystemProxy(int port,
                                                         std::vector<std::string> bypass) {
  lastPort_ = port;
  restoredClean_ = false;
  return run([port, bypass](SystemProxy& p) { return p.startProxy(port, bypass); }, false);
}

async::Future<bool> SystemProxyChannel::stopSystemProxy(std::optional<int> ourPort) {
  const std::optional<int> port = lastPort_ ? lastPort_ : ourPort;
  return run([port](SystemProxy& p) { return p.stopProxy(port); }, true);
}

void SystemProxyChannel::applyProxyState(const ProxyState& state) {
  if (state.isStart && state.systemProxy) {
    startSystemProxy(static_cast<int>(state.port), state.bassDomain);
  } else {
    stopSystemProxy(state.port > 0 ? std::optional<int>(static_cast<int>(state.port))
                                   : std::nullopt);
  }
}

}  // namespace tessik::app::shell
