#pragma once

// Programs a test starts beside the app (the real core's peers: an origin, SOCKS5, Shadowsocks
// and HTTP proxies). Each is a child of the test, stopped by its own process id when its value
// goes; every wait on it is bounded.

#include <QProcess>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessik::app::testing {

class Peer {
 public:
  // Starts the program; its standard output and error go to `logPath`. None when it could
  // not be started.
  static std::unique_ptr<Peer> start(const QString& program, const QStringList& args,
                                     const std::string& logPath);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() == QProcess::Running; }
  // The number on the first line of the output, once written (peers that bind port 0).
  std::optional<std::uint16_t> waitPortLine(int timeoutMs = 10000);
  std::string log() const;
  // Stops it now (SIGKILL) and reaps it.
  void stop();

 private:
  Peer() = default;
  QProcess process_;
  std::string logPath_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for peers that cannot report theirs.
std::uint16_t freeLoopbackPort();
// Waits until 127.0.0.1:port accepts a connection.
bool waitAccepting(std::uint16_t port, int timeoutMs = 10000);
// tests/interop/peers.py of the checkout.
QString interopPeers();

// A program's outcome; the program gets its arguments directly, no command interpreter.
struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};
ProgramRun runProgram(const QString& program, const QStringList& args, int timeoutMs = 60000,
                      const std::string& input = {});

}  // namespace tessik::app::testing
