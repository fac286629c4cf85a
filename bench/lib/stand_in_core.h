#pragma once

// A stand-in core dialled in on a loopback socket of the benchmark's own, as the app's channel
// is: the benchmark listens, starts the stand-in with the port as its last argument and talks
// to it on the accepted socket, with nothing of the app in between.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>

namespace tessik::bench {

class StandInCore {
 public:
  // Starts `program` with `args` and then the port; false when it never dialled in.
  bool start(const QString& program, QStringList args) {
    server_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(server_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(server_, 1) != 0 ||
        ::getsockname(server_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    args << QString::number(ntohs(addr.sin_port));
    core_.start(program, args);
    conn_ = ::accept(server_, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn_ >= 0;
  }
  int fd() const { return conn_; }
  ~StandInCore() {
    if (conn_ >= 0) ::close(conn_);
    if (server_ >= 0) ::close(server_);
    if (core_.state() != QProcess::NotRunning) {
      core_.kill();
      core_.waitForFinished();
    }
  }

 private:
  int server_ = -1, conn_ = -1;
  QProcess core_;
};

}  // namespace tessik::bench
