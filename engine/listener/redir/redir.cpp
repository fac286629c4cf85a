#include "listener/redir/redir.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "adapter/inbound/listen.h"
#include "common/net/socket_conn.h"
#include "transport/socks5/socks5.h"

namespace tessik::listener::redir {

namespace {

Task<void> Done() {
  co_return;
}

}  // namespace

Result<net::Addr> OriginalDst(net::Conn& conn) {
  auto* socket = net::FindCapability<net::SocketReadiness>(&conn);
  if (socket == nullptr) return Fail("no socket to read the original destination of");
  net::Addr local = conn.LocalAddr();
  bool v4 = !local.IsIp() || local.Ip().Is4() || local.Ip().Is4In6();
  sockaddr_storage dst{};
  socklen_t len = sizeof dst;
  int rc = v4 ? ::getsockopt(socket->NativeHandle(), SOL_IP, SO_ORIGINAL_DST, &dst, &len)
              : ::getsockopt(socket->NativeHandle(), SOL_IPV6, IP6T_SO_ORIGINAL_DST, &dst, &len);
  if (rc != 0) return Fail(Error::FromErrno(errno));
  net::Addr addr = net::FromSockaddr(&dst, len, "tcp");
  if (!addr.IsIp()) return Fail("original destination is not an IP address");
  return addr;
}

Result<std::unique_ptr<Listener>> Listener::New(const std::string& address, TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  auto sockets = tessik::inbound::ListenPlainTCPShared(address, false, ReaderWorkers());
  if (!sockets) return Fail(sockets.error());
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-REDIR");
  auto all = std::make_shared<const tessik::inbound::Additions>(std::move(additions));
  auto serve = [tunnel, all](std::unique_ptr<net::Conn> conn) -> Task<void> {
    auto dst = OriginalDst(*conn);
    if (!dst) {
      (void)conn->Close();
      return Done();
    }
    auto target = socks5::ParseAddrToSocksAddr(*dst);
    auto metadata = tessik::inbound::NewSocket(target.Bytes(), *conn, constant::Type::REDIR, *all);
    return tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
  };
  auto listener = std::make_unique<Listener>();
  listener->rawAddress_ = address;
  listener->acceptor_ = stream::Acceptor::Start(std::move(*sockets), std::move(serve));
  return listener;
}

}  // namespace tessik::listener::redir
