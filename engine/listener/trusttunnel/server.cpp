#include "listener/trusttunnel/server.h"

#include <nlohmann/json.hpp>

#include "listener/inner/udp_listen.h"
#include "listener/reality/server_tls.h"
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
  for (const auto& l : quicListeners_) addresses.push_back(l->Addr());
  return addresses;
}

Status Listener::Close() {
  Status result = stream::CloseEach(listeners_);
  for (auto& l : quicListeners_) (void)l->Close();
  quicListeners_.clear();
  return result;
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
  bool udp = false;
  for (const auto& entry : config.Network) {
    std::string lower = entry;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("tcp")) {
      tcp = true;
    } else if (lower.starts_with("udp")) {
      udp = true;
    } else {
      log::Warnln("TrustTunnel: network {} is neither tcp nor udp, ignored", entry);
    }
  }
  std::shared_ptr<tls::TlsSettings> quicTls;
  if (udp) {
    auto settings = reality::QuicServerSettings(config.TLS());
    if (!settings) return Fail(settings.error());
    quicTls = std::move(*settings);
    quicTls->NextProtos = {"h3"};
  }

  const sing::ListenerHandlerPtr h = *handler;
  auto service = std::make_shared<tt::Service>(
      [h](std::unique_ptr<net::Conn> conn, tt::Metadata meta) {
        return HandleStream(h, std::move(conn), std::move(meta));
      },
      [h](std::unique_ptr<net::PacketConn> pc, tt::Metadata meta) {
        return HandlePacket(h, std::move(pc), std::move(meta));
      });
  service->UpdateUsers(config.Users);
  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  if (tcp) {
    auto servers = stream::StartEach(config.Listen, config.TLS(), "", "", tunnel,
                                     [service](std::unique_ptr<net::Conn> conn) {
                                       // The handshake deadline ends here: HTTP/2's idle
                                       // time-out bounds a silent client.
                                       (void)conn->SetDeadline(net::kNoDeadline);
                                       return service->ServeConn(std::move(conn));
                                     });
    if (!servers) return Fail(servers.error());
    listener->listeners_ = std::move(*servers);
  }
  if (udp) {
    const tt::QuicCongestion congestion{config.CongestionController, config.CWND,
                                        config.BBRProfile};
    for (const auto& address : inner::SplitListen(config.Listen)) {
      auto executor = Workers::Default().Next();
      auto socket = inner::ListenUdp(address, executor);
      if (!socket) return Fail(socket.error());  // ~Listener closes what was opened
      auto accepting =
          quic::Listener::Listen(executor, std::move(*socket), quicTls, tt::QuicServerConfig());
      if (!accepting) return Fail(accepting.error());
      std::shared_ptr<quic::Listener> shared = std::move(*accepting);
      Spawn(executor, tt::Service::ServeQuic(service, shared, congestion));
      listener->quicListeners_.push_back(std::move(shared));
    }
  }
  return listener;
}

}  // namespace tessik::listener::trusttunnel
