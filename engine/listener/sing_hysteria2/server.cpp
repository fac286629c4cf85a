#include "listener/sing_hysteria2/server.h"

#include <boost/asio/ip/udp.hpp>

#include "adapter/outbound/util.h"
#include "common/net/host_port.h"
#include "common/net/relay.h"
#include "common/net/socket_conn.h"
#include "component/ca/ca.h"
#include "component/ca/path_policy.h"
#include "component/ech/ech.h"
#include "component/ntp/ntp.h"
#include "listener/inner/udp_listen.h"
#include "listener/sing/handler.h"
#include "listener/sing_hysteria2/masquerade.h"
#include "log/log.h"
#include "transport/hysteria2/options.h"
#include "transport/tuic/common/congestion.h"

namespace tessik::listener::sing_hysteria2 {

namespace {

namespace hy2 = transport::hysteria2;

// A UDP socket bound to `address`, with address reuse (only a warning when refused).
Result<std::shared_ptr<tls::TlsSettings>> ServerTls(const config::Hysteria2Server& config) {
  auto paths = ca::EnginePathPolicy();
  auto settings = std::make_shared<tls::TlsSettings>();
  settings->Clock = [] { return ntp::Now(); };
  settings->MinVersion = tls::VersionTLS13;
  auto loader = ca::NewTLSKeyPairLoader(config.Certificate, config.PrivateKey, paths);
  if (!loader) return Fail(loader.error());
  settings->GetCertificate = [loader =
                                  *loader](const tls::ClientHelloInfo&) -> Result<tls::KeyPairPtr> {
    return loader();
  };
  tls::ClientAuthType policy = ca::ClientAuthTypeFromString(config.ClientAuthType);
  if (!config.ClientAuthCert.empty() && policy == tls::ClientAuthType::NoClientCert) {
    policy = tls::ClientAuthType::RequireAndVerifyClientCert;
  }
  settings->ClientAuth = policy;
  if (policy == tls::ClientAuthType::VerifyClientCertIfGiven ||
      policy == tls::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = ca::LoadCertificates(config.ClientAuthCert, paths);
    if (!pool) return Fail(pool.error());
    settings->ClientCAs = *pool;
  }
  if (!config.EchKey.empty()) {
    if (auto st = ech::LoadECHKey(config.EchKey, *settings, paths); !st) return Fail(st.error());
  }
  settings->NextProtos = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;
  return settings;
}

}  // namespace

Listener::~Listener() {
  (void)Close();
}

Status Listener::Close() {
  Status result = {};
  for (auto& server : servers_) {
    if (auto st = server->Close(); !st) result = st;
  }
  servers_.clear();
  return result;
}

Result<std::unique_ptr<Listener>> Listener::New(const config::Hysteria2Server& config,
                                                TunnelPtr tunnel,
                                                tessik::inbound::Additions additions) {
  if (additions.empty()) additions = tessik::inbound::DefaultAdditions("DEFAULT-HYSTERIA2");
  auto handler = sing::ListenerHandler::NewListenerHandler(sing::ListenerConfig{
      .Tunnel = tunnel,
      .Type = constant::Type::HYSTERIA2,
      .Additions = additions,
      .MuxOption = config.MuxOption,
  });
  if (!handler) return Fail(handler.error());

  auto settings = ServerTls(config);
  if (!settings) return Fail(settings.error());
  auto salamander = hy2::SalamanderPassword(config.Obfs, config.ObfsPassword);
  if (!salamander) return Fail(salamander.error());
  auto masquerade = NewMasquerade(config.Masquerade, tunnel);
  if (!masquerade) return Fail(masquerade.error());

  hy2::ServerOptions option;
  option.tls = *settings;
  option.quic.initialStreamWindow = config.InitialStreamReceiveWindow;
  option.quic.maxStreamWindow = config.MaxStreamReceiveWindow;
  option.quic.initialConnectionWindow = config.InitialConnectionReceiveWindow;
  option.quic.maxConnectionWindow = config.MaxConnectionReceiveWindow;
  option.rates.up = outbound::StringToBps(config.Up);
  option.rates.down = outbound::StringToBps(config.Down);
  option.rates.ignoreClientBandwidth = config.IgnoreClientBandwidth;
  option.salamanderPassword = *salamander;
  option.users = std::make_shared<const hy2::Users>(config.Users);
  option.masquerade = std::move(*masquerade);
  const int cwnd = config.CWND == 0 ? 32 : config.CWND;
  option.installBBR = [cwnd, profile = config.BBRProfile](quic::Connection& conn) {
    tuic::SetCongestionController(conn, "bbr", cwnd, profile);
  };
  option.udpMTU = hy2::UDPMTU(static_cast<uint32_t>(std::max(config.UdpMTU, 0)));
  auto shared = *handler;
  option.handleTcp = [shared](std::unique_ptr<net::Conn> conn, socks5::Addr target,
                              std::string user) {
    tessik::inbound::Additions extra;
    if (!user.empty()) extra.push_back(tessik::inbound::WithInUser(std::move(user)));
    // On the worker the stream names, one beside its QUIC connection's.
    auto* placed = net::FindCapability<net::HomeWorker>(conn.get());
    auto executor = placed != nullptr ? placed->HomeExecutor() : Workers::Default().Next();
    Spawn(executor, [shared, target, c = std::move(conn), extra]() mutable -> Task<void> {
      co_await shared->HandleSocket(target, std::move(c), std::move(extra));
    });
  };
  option.handleUdp = [tunnel, additions](socks5::Addr target,
                                         std::unique_ptr<constant::UDPPacket> packet,
                                         std::string user) {
    return inner::HandOffPacketHere(tunnel, additions, std::move(target), std::move(packet),
                                    std::move(user), constant::Type::HYSTERIA2);
  };

  std::unique_ptr<Listener> listener(new Listener());
  listener->config_ = config;
  size_t start = 0;
  const std::string& listen = config.Listen;
  while (start <= listen.size()) {
    size_t comma = listen.find(',', start);
    if (comma == std::string::npos) comma = listen.size();
    const std::string address = listen.substr(start, comma - start);
    start = comma + 1;
    auto executor = Workers::Default().Next();
    auto socket = inner::ListenUdp(address, executor);
    if (!socket) return Fail(socket.error());  // ~Listener closes what was opened
    auto server = hy2::Server::New(option, executor, std::move(*socket));
    if (!server) return Fail(server.error());
    listener->addrs_.push_back((*server)->Addr());
    Spawn(executor, [serve = (*server)->Serve()]() mutable -> Task<void> {
      if (auto st = co_await std::move(serve); !st) {
        log::Debugln("hysteria2 server stopped: {}", st.error().Text());
      }
    });
    listener->servers_.push_back(std::move(*server));
  }
  return listener;
}

}  // namespace tessik::listener::sing_hysteria2
