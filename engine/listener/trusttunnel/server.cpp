#include "listener/trusttunnel/server.h"

#include <nlohmann/json.hpp>

#include "listener/sing/handler.h"
#include "log/log.h"
#include "transport/trusttunnel/service.h"

namespace tessik::listener::trusttunnel {

namespace {

namespace tt = tessik::trusttunnel;

sing::Metadata SingMetadata(const tt::Metadata& meta) {
  sing::Metadata m;
  m.protocol = "trusttunnel";
  m.source = meta.source;
  m.destination = meta.destination;
  return m;
}

// The tunnel's user becomes the connection's in-user.
Task<void> HandleStream(sing::ListenerHandlerPtr h, std::unique_ptr<net::Conn> conn,
                        tt::Metadata meta) {
  sing::ConnContext ctx;
  ctx.user = meta.user;
  (void)co_await h->NewConnection(std::move(ctx), std::move(conn), SingMetadata(meta));
}

Task<void> HandlePacket(sing::ListenerHandlerPtr h, std::unique_ptr<net::PacketConn> pc,
                        tt::Metadata meta) {
  sing::ConnContext ctx;
  ctx.user = meta.user;
  (void)co_await h->NewPacketConnection(std::move(ctx), std::move(pc), SingMetadata(meta));
}

}  // namespace

std::string TrustTunnelServer::String() const {
  nlohmann::ordered_json j;
  j["enable"] = Enable;
  j["listen"] = Listen;
  j["users"] = Users;
  j["certificate"] = Certificate;
  j["private-key"] = PrivateKey;
  j["client-auth-type"] = ClientAuthType;
  j["client-auth-cert"] = ClientAuthCert;
  j["ech-key"] = EchKey;
  j["network"] = Network;
  j["congestion-controller"] = CongestionController;
  j["cwnd"] = CWND;
  j["bbr-profile"] = BBRProfile;
  return j.dump();
}

Listener::~Listener() {
  (void)Close();
}

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> addresses;
  stream::AppendAddrs(listeners_, false, addresses);
  return addresses;
}

Status Listener::Close() {
  return stream::CloseEach(listeners_);
}

Result<std::unique_ptr<Listener>> Listener::New(const TrustTunnelServer& config, TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-TRUSTTUNNEL");
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::TRUSTTUNNEL,
      .Additions = std::move(additions),
      .MuxOption = {},
  });
  if (!handler) return Fail(handler.error());
  if (config.Certificate.empty() || config.PrivateKey.empty()) {
    return Fail("disallow using TrustTunnel without certificates config");
  }
  bool tcp = config.Network.empty();
  for (const auto& entry : config.Network) {
    std::string lower = entry;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("tcp")) {
      tcp = true;
    } else if (lower.starts_with("udp")) {
      log::Warnln("TrustTunnel: network {} (HTTP/3) is not supported yet, ignored", entry);
    } else {
      log::Warnln("TrustTunnel: network {} is neither tcp nor udp, ignored", entry);
    }
  }
  if (!tcp) return Fail("trusttunnel: HTTP/3 is not supported yet and no tcp network is set");

  const sing::ListenerHandlerPtr h = *handler;
  auto service = std::make_shared<tt::Service>(
      [h](std::unique_ptr<net::Conn> conn, tt::Metadata meta) {
        return HandleStream(h, std::move(conn), std::move(meta));
      },
      [h](std::unique_ptr<net::PacketConn> pc, tt::Metadata meta) {
        return HandlePacket(h, std::move(pc), std::move(meta));
      });
  service->UpdateUsers(config.Users);
  auto servers = stream::StartEach(config.Listen, config.TLS(), "", "", tunnel,
                                   [service](std::unique_ptr<net::Conn> conn) {
                                     // The handshake deadline ends here: HTTP/2's idle time-out
                                     // bounds a silent client.
                                     (void)conn->SetDeadline(net::kNoDeadline);
                                     return service->ServeConn(std::move(conn));
                                   });
  if (!servers) return Fail(servers.error());
  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  listener->listeners_ = std::move(*servers);
  return listener;
}

}  // namespace tessik::listener::trusttunnel
