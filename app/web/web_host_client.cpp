#include "web/web_host_client.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "web/web_host_platform.h"

namespace tessik::app::web {

namespace {

std::weak_ptr<WebHost>& currentHost() {
  static std::weak_ptr<WebHost> host;
  return host;
}

// The host's start-up (its engine is set up only with its first view) is short; a slow
// machine running the tests in parallel gets ample room.
constexpr int kConnectMs = 30000;
// A host let go writes out its profiles and ends; one that does not is ended.
constexpr int kEndMs = 10000;

// Once a host has ended, what its chats used and freed goes back to the system: the heap's
// free pages between blocks still in use would otherwise count against the app until reused.
void returnFreedHeap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

std::shared_ptr<WebHost> WebHost::acquire() {
  auto& current = currentHost();
  if (auto host = current.lock(); host && !host->lost()) return host;
  std::shared_ptr<WebHost> host(new WebHost());
  current = host;
  host->start();
  return host;
}

qint64 WebHost::runningProcessId() {
  auto host = currentHost().lock();
  return host && !host->lost() ? host->processId() : 0;
}

WebHost::WebHost() = default;

qint64 WebHost::processId() const {
  return process_ ? process_->processId() : 0;
}

void WebHost::start() {
  const QString program = webHostPath();
  if (!QFileInfo(program).isFile()) {
    lose(QStringLiteral("%1: no such file").arg(program));
    return;
  }
  server_ = new QLocalServer(this);
  // Reachable by this user alone, under a name nobody can guess.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = QStringLiteral("tessik-web-%1%2")
                           .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
                           .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
  if (!server_->listen(name)) {
    lose(QStringLiteral("the web host's channel: %1").arg(server_->errorString()));
    return;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
  auto* process = new QProcess(QCoreApplication::instance());
  process_ = process;
  process->setProgram(program);
  process->setArguments({QStringLiteral("--channel"), server_->fullServerName()});
  process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process->setStandardOutputFile(QProcess::nullDevice());
  bindHostToApp(*process);
  connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart)
      lose(QStringLiteral("%1: %2").arg(webHostPath(), process_ ? process_->errorString() : ""));
  });
  connect(process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    lose(status == QProcess::CrashExit
             ? QStringLiteral("the web engine's process ended unexpectedly")
             : QStringLiteral("the web engine's process ended (%1)").arg(code));
  });
  process->start();
  QTimer::singleShot(kConnectMs, this, [this] {
    if (!socket_ && !lost_) lose(QStringLiteral("the web engine's process did not answer"));
  });
}

void WebHost::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Only the host this app started may speak on the channel.
    const qint64 peer = channelPeerProcessId(socket->socketDescriptor(), ChannelEnd::listening);
    if (socket_ || !process_ || peer <= 0 || peer != process_->processId()) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    socket_ = socket;
    socket->setParent(process_);
    // One connection: the name is gone from then on.
    server_->close();
    connect(socket, &QLocalSocket::readyRead, this, [this] { read(); });
    connect(socket, &QLocalSocket::disconnected, this,
            [this] { lose(QStringLiteral("the web engine's process closed its channel")); });
    for (const QByteArray& frame : queued_) socket->write(frame);
    queued_.clear();
  }
}

void WebHost::read() {
  if (!socket_) return;
  reader_.feed(socket_->readAll());
  for (;;) {
    bool broken = false;
    auto message = reader_.next(&broken);
    if (broken) {
      lose(QStringLiteral("the web engine's process sent a broken message"));
      return;
    }
    if (!message) return;
    const int view = message->value("view", 0);
    if (auto it = listeners_.find(view); it != listeners_.end()) it->second->hostMessage(*message);
    if (lost_) return;
  }
}

int WebHost::attach(WebHostListener* listener) {
  const int id = ++nextView_;
  listeners_[id] = listener;
  if (lost_) {
    // Told once the caller has finished setting the view up.
    QPointer<WebHost> self(this);
    QTimer::singleShot(0, this, [this, id] {
      if (auto it = listeners_.find(id); it != listeners_.end()) it->second->hostLost(lostReason_);
    });
  }
  return id;
}

void WebHost::detach(int view) {
  listeners_.erase(view);
}

void WebHost::send(const HostMessage& message) {
  if (lost_) return;
  QByteArray frame = encodeHostMessage(message);
  if (socket_) {
    socket_->write(frame);
  } else {
    queued_.push_back(std::move(frame));
  }
}

void WebHost::lose(const QString& reason) {
  if (lost_) return;
  lost_ = true;
  lostReason_ = reason;
  queued_.clear();
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
  if (process_) {
    process_->disconnect(this);
    process_->kill();
    QObject::connect(process_, &QProcess::finished, process_, &QObject::deleteLater);
  }
  // Listeners may drop their views (and with them this host) as they hear it.
  auto listeners = listeners_;
  QPointer<WebHost> self(this);
  for (auto& [id, listener] : listeners) {
    if (!self) return;
    if (listeners_.count(id)) listener->hostLost(reason);
  }
}

WebHost::~WebHost() {
  if (socket_) {
    socket_->disconnect(this);
    // The host ends once its channel closes, after writing what its chats stored.
    socket_->flush();
    socket_->disconnectFromServer();
  }
  if (process_ && !lost_) {
    process_->disconnect(this);
    QProcess* process = process_;
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QObject::connect(process, &QObject::destroyed, QCoreApplication::instance(),
                     [] { QTimer::singleShot(0, QCoreApplication::instance(), returnFreedHeap); });
    QTimer::singleShot(kEndMs, process, [process] { process->kill(); });
  }
}

}  // namespace tessik::app::web
