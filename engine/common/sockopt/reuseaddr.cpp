#include "common/sockopt/reuseaddr.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/net/socket_conn.h"

namespace tessik::sockopt {

Status reuseControl(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    return Fail(Error::FromErrno(errno));
  }
  return {};
}

Status RawConnReuseaddr(int fd) {
  if (fd < 0) return Fail(ErrNetClosing());
  return reuseControl(fd);
}

Status UDPReuseaddr(net::PacketConn& conn) {
  // Only the connection itself is asked, not the layers below it: a wrapper that hides its
  // socket does not want options set behind its back.
  auto* raw = dynamic_cast<net::SocketReadiness*>(&conn);
  if (raw == nullptr) return {};
  return RawConnReuseaddr(raw->NativeHandle());
}

}  // namespace tessik::sockopt
