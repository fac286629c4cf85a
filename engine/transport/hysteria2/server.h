#pragma once
// The Hysteria 2 server on one UDP socket: QUIC (under Salamander when a password is set) with
// HTTP/3 on every connection. A POST to https://hysteria/auth with a known password
// authenticates the connection and picks its sender; every other request, a wrong password
// included, is answered by the masquerade site (404 without one), so a prober sees a web
// server. Streams of an authenticated connection that open with 0x401 are proxied TCP; its
// datagrams are UDP messages, one session per session id, ended after a time without traffic.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/httpserver/server.h"
#include "common/runtime.h"
#include "component/quic/quic.h"
#include "constant/adapters.h"
#include "transport/hysteria2/auth.h"
#include "transport/hysteria2/congestion.h"
#include "transport/socks5/socks5.h"

namespace tessik::transport::hysteria2 {

// A proxied TCP stream (its further bytes are the client's) with its destination and user; any
// worker may relay it, best the one it names (net::HomeWorker), beside its QUIC connection's.
using HandleTcpFn =
    std::function<void(std::unique_ptr<net::Conn> conn, socks5::Addr target, std::string user)>;
// One UDP packet; its WriteBack answers in the session it came in. Awaited on the connection's
// worker before the connection's next datagram is read: it may hold the connection back while
// the packet's flow is behind, rather than drop what a burst brought.
using HandleUdpFn = std::function<Task<void>(
    socks5::Addr target, std::unique_ptr<constant::UDPPacket> packet, std::string user)>;

struct ServerOptions {
  std::shared_ptr<const tls::TlsSettings> tls;
  quic::Config quic;  // windows of 0 take the protocol's defaults
  ServerRates rates;
  std::string salamanderPassword;  // "" without obfuscation
  std::shared_ptr<const Users> users;
  bool udp = true;
  std::chrono::seconds udpIdleTimeout{300};
  httpserver::Handler masquerade;  // none: 404
  std::function<void(quic::Connection&)> installBBR;
  uint32_t udpMTU = 1197;
  HandleTcpFn handleTcp;
  HandleUdpFn handleUdp;
};

class Server {
 public:
  // Listens on `conn`; fails with the QUIC layer's error.
  static Result<std::unique_ptr<Server>> New(ServerOptions options, asio::any_io_executor executor,
                                             std::unique_ptr<net::PacketConn> conn);
  ~Server();
  // Accepts until the listener fails or is closed. The task holds what it needs: the server
  // may be destroyed before it first runs.
  Task<Status> Serve();
  Status Close();
  net::Addr Addr() const;

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tessik::transport::hysteria2
