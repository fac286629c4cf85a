#include "testing/peers.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include "loopback_port.h"
#include "testing/test_util.h"

namespace tessik::app::testing {

std::unique_ptr<Peer> Peer::start(const QString& program, const QStringList& args,
                                  const std::string& logPath) {
  std::unique_ptr<Peer> peer(new Peer);
  peer->logPath_ = logPath;
  peer->process_.setProcessChannelMode(QProcess::MergedChannels);
  peer->process_.setStandardOutputFile(QString::fromStdString(logPath));
  peer->process_.setStandardInputFile(QProcess::nullDevice());
  peer->process_.start(program, args);
  if (!peer->process_.waitForStarted(10000)) return nullptr;
  return peer;
}

Peer::~Peer() {
  stop();
}

void Peer::stop() {
  if (process_.state() == QProcess::NotRunning) return;
  // Only this child: QProcess signals the process id it started.
  process_.kill();
  process_.waitForFinished(10000);
}

std::optional<std::uint16_t> Peer::waitPortLine(int timeoutMs) {
  std::optional<std::uint16_t> port;
  waitFor(
      [&] {
        const std::string text = log();
        const auto end = text.find('\n');
        if (end == std::string::npos) return !running();
        bool ok = false;
        const uint value = QString::fromStdString(text.substr(0, end)).trimmed().toUInt(&ok);
        if (ok && value > 0 && value < 65536) port = static_cast<std::uint16_t>(value);
        return true;
      },
      timeoutMs);
  return port;
}

std::string Peer::log() const {
  return readFileText(logPath_);
}

std::uint16_t freeLoopbackPort() {
  return ::tessik::testing::loopback_port::Pick();
}

bool waitAccepting(std::uint16_t port, int timeoutMs) {
  return waitFor(
      [port] {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        return s.waitForConnected(200);
      },
      timeoutMs);
}

QString interopPeers() {
  return QString(TESSIK_APP_DIR) + "/../tests/interop/peers.py";
}

ProgramRun runProgram(const QString& program, const QStringList& args, int timeoutMs,
                      const std::string& input) {
  QProcess p;
  p.start(program, args);
  ProgramRun r;
  if (!p.waitForStarted(10000)) return r;
  p.write(QByteArray::fromStdString(input));
  p.closeWriteChannel();
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(5000);
    return r;
  }
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAllStandardOutput().toStdString();
  r.err = p.readAllStandardError().toStdString();
  return r;
}

}  // namespace tessik::app::testing
