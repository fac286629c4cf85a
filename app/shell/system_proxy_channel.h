#pragma once

// The app's end of the desktop proxy setting: "StartProxy" and "StopProxy" run in order on
// one worker thread (the desktop's tools block), their answers come back on the event loop.
// It also keeps the guard process alive and tells it when a restore was verified.
//
// Threads: every public call on the event loop's thread.

#include <QObject>
#include <QProcess>
#include <QThread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "model/view_states.h"
#include "shell/system_proxy.h"

namespace tessik::app::shell {

class GuardProcess : public QObject {
 public:
  // `program`: the app's executable; the guard is it with kProxyGuardArgument.
  GuardProcess(QString program, QString journalPath, QObject* parent = nullptr);
  ~GuardProcess() override;
  void start();
  // After a restore that was read back: the guard may end without restoring.
  void sendClean(int waitMs = 1000);
  qint64 pid() const { return process_ ? process_->processId() : 0; }

 private:
  QString program_;
  QString journalPath_;
  QProcess* process_ = nullptr;
  bool clean_ = false;
  bool stopping_ = false;  // the owner is going: an ending guard is not started again
};

class SystemProxyChannel : public QObject {
 public:
  explicit SystemProxyChannel(std::unique_ptr<SystemProxy> proxy, QObject* parent = nullptr);
  ~SystemProxyChannel() override;

  bool hasBackend() const { return hasBackend_; }
  async::Future<bool> startSystemProxy(int port, std::vector<std::string> bypass);
  // Without a journal, only a setting pointing at `port` (else the last port started) goes.
  async::Future<bool> stopSystemProxy(std::optional<int> port = std::nullopt);
  // Both flags on: "StartProxy" with the state's port and list; otherwise "StopProxy".
  void applyProxyState(const ProxyState& state);
  // The last answer's failure text (empty after a success); for the dashboard's card.
  const std::string& lastError() const { return lastError_; }
  // Whether the last "StopProxy" left the desktop as the user had it (read back).
  bool restoredClean() const { return restoredClean_; }

 private:
  async::Future<bool> run(std::function<bool(SystemProxy&)> op, bool isStop);
  std::unique_ptr<SystemProxy> proxy_;  // used on the worker only
  QThread thread_;
  QObject* worker_ = nullptr;
  bool hasBackend_ = false;
  std::optional<int> lastPort_;  // the port "StartProxy" last pointed at (worker reads a copy)
  std::string lastError_;
  bool restoredClean_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessik::app::shell
