#include "testing/listener_front.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/net/host_port.h"
#include "listener/auth/auth.h"
#include "listener/socks/server.h"
#include "listener/tunnel/tunnel.h"
#include "testing/peer_process.h"

namespace tessik::testing {

struct ListenerFront::Listeners {
  std::unique_ptr<listener::socks::Listener> socks;
  std::unique_ptr<listener::socks::UDPListener> socksUDP;
  std::unique_ptr<listener::tunnel::Listener> forward;
  std::unique_ptr<listener::tunnel::PacketConn> udpForward;
};

namespace {

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::atoi(address.substr(address.rfind(':') + 1).c_str()));
}

// A test cannot go on without its front: fail loudly and at once, saying why.
template <typename T>
T Must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "test front: %s\n", r.error().Text().c_str());
    std::abort();
  }
  return std::move(*r);
}

std::shared_ptr<constant::Tunnel> OrDefault(std::shared_ptr<constant::Tunnel> tunnel) {
  return tunnel ? std::move(tunnel) : DefaultTunnel();
}

}  // namespace

ListenerFront::ListenerFront() : listeners_(std::make_unique<Listeners>()) {}
ListenerFront::~ListenerFront() = default;

std::unique_ptr<ListenerFront> ListenerFront::Socks(
    std::shared_ptr<const auth::Authenticator> users, std::shared_ptr<constant::Tunnel> tunnel) {
  tunnel = OrDefault(std::move(tunnel));
  std::unique_ptr<ListenerFront> front(new ListenerFront());
  listener::config::AuthServer settings;
  settings.Enable = true;
  // The UDP side takes the TCP side's port: a port the kernel picks for TCP may be taken for
  // UDP by any other process, so it comes from outside the ephemeral range, free for both.
  settings.Listen = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  settings.AuthStore =
      users ? listener::auth::NewAuthStore(std::move(users)) : listener::auth::NilAuthStore();
  front->listeners_->socks = Must(listener::socks::Listener::NewWithConfig(
      settings, tunnel, {inbound::WithInName("test-socks")}));
  std::string at = front->listeners_->socks->Address();
  front->listeners_->socksUDP =
      Must(listener::socks::UDPListener::NewUDP(at, tunnel, {inbound::WithInName("test-socks")}));
  front->port_ = PortOf(at);
  return front;
}

std::unique_ptr<ListenerFront> ListenerFront::Forward(const std::string& host, uint16_t port,
                                                      std::shared_ptr<constant::Tunnel> tunnel) {
  std::unique_ptr<ListenerFront> front(new ListenerFront());
  front->listeners_->forward = Must(listener::tunnel::Listener::New(
      "127.0.0.1:0", net::JoinHostPort(host, port), "", OrDefault(std::move(tunnel))));
  front->port_ = PortOf(front->listeners_->forward->Address());
  return front;
}

std::unique_ptr<ListenerFront> ListenerFront::UdpForward(const std::string& host, uint16_t port,
                                                         std::shared_ptr<constant::Tunnel> tunnel) {
  std::unique_ptr<ListenerFront> front(new ListenerFront());
  front->listeners_->udpForward = Must(listener::tunnel::PacketConn::NewUDP(
      "127.0.0.1:0", net::JoinHostPort(host, port), "", OrDefault(std::move(tunnel))));
  front->port_ = PortOf(front->listeners_->udpForward->Address());
  return front;
}

}  // namespace tessik::testing
