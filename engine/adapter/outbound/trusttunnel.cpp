#include "adapter/outbound/trusttunnel.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "component/ech/ech.h"
#include "component/quic/quic.h"
#include "transport/trusttunnel/client.h"
#include "transport/tuic/common/congestion.h"
#include "transport/vmess/fingerprint.h"
#include "transport/vmess/tls.h"

namespace tessik::outbound {

TrustTunnel::TrustTunnel(const BaseParams& params, TrustTunnelOption option)
    : Base(params), option_(std::move(option)) {
  SetDialer(option_.Basic.NewDialer(Base::DialOptions()));
}

TrustTunnel::~TrustTunnel() {
  (void)Close();
}

Status TrustTunnel::Close() {
  if (pool_) pool_->Close();
  return {};
}

Task<Result<std::unique_ptr<constant::Conn>>> TrustTunnel::DialContext(context::ContextPtr,
                                                                       MetadataPtr metadata) {
  auto stream = pool_->Dial(metadata->RemoteAddress());
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> TrustTunnel::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto pc = pool_->ListenPacket();
  if (!pc) co_return Fail(pc.error());
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

namespace {

// What each HTTP/3 dial of the adapter needs; it lives as long as the adapter's pool.
struct TrustTunnelQuicDial {
  std::string addr;
  constant::DNSPrefer prefer = constant::DNSPrefer::DualStack;
  std::shared_ptr<constant::Dialer> dialer;
  std::shared_ptr<const tls::TlsSettings> tls;
  std::shared_ptr<const ech::Config> ech;  // none: ECH off
  std::string clientFingerprint;
  std::string congestion;
  int cwnd = 0;
  std::string bbrProfile;
};

Task<Result<std::shared_ptr<quic::Connection>>> DialTrustTunnelQuic(
    std::shared_ptr<const TrustTunnelQuicDial> d, context::ContextPtr ctx, quic::Config config) {
  // The ECH list is looked up per dial, into settings of this connection's own.
  std::shared_ptr<const tls::TlsSettings> tlsSettings = d->tls;
  if (d->ech) {
    auto own = std::make_shared<tls::TlsSettings>(*d->tls);
    if (auto st = co_await ech::ClientHandle(ctx, d->ech.get(), *own); !st) {
      co_return Fail(st.error());
    }
    tlsSettings = std::move(own);
  }
  if (auto identity = vmess::detail::FindFingerprint(d->clientFingerprint)) {
    config.helloIdentity = std::make_shared<const tls::HelloIdentity>(std::move(*identity));
  }
  auto server = co_await resolveUDPAddr(ctx, "udp", d->addr, d->prefer);
  if (!server) co_return Fail(server.error());
  auto pc = co_await d->dialer->ListenPacket(ctx, "udp", "", server->ToSocks());
  if (!pc) co_return Fail(pc.error());
  auto conn = co_await context::RunWithContext(
      ctx, quic::Dial(std::move(*pc), *server, std::move(tlsSettings), std::move(config), true));
  if (!conn) co_return Fail(conn.error());
  tuic::SetCongestionController(**conn, d->congestion, d->cwnd, d->bbrProfile);
  co_return *conn;
}

}  // namespace

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& input) {
  TrustTunnelOption option = input;
  const std::string addr = ServerAddr(option.Server, option.Port);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::TrustTunnel, option.UDP);
  auto a = std::make_shared<TrustTunnel>(params, option);
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  auto tls = std::make_shared<vmess::TLSConfig>();
  tls->Host = option.SNI.empty() ? option.Server : option.SNI;
  tls->SkipCertVerify = option.TLSClient.SkipCertVerify;
  tls->FingerPrint = option.TLSClient.Fingerprint;
  tls->Certificate = option.TLSClient.Certificate;
  tls->PrivateKey = option.TLSClient.PrivateKey;
  tls->ClientFingerprint = option.TLSClient.ClientFingerprint;
  tls->ECH = std::move(*ech);

  trusttunnel::ClientOptions client;
  client.Server = addr;
  client.Username = option.UserName;
  client.Password = option.Password;
  client.ALPN = option.ALPN;
  client.HealthCheck = option.HealthCheck;
  client.MaxConnections = option.MaxConnections;
  client.MinStreams = option.MinStreams;
  client.MaxStreams = option.MaxStreams;
  client.Quic = option.Quic;
  if (option.Quic) {
    auto quicTls = NewProxyTlsSettings({.ServerName = tls->Host,
                                        .SkipCertVerify = option.TLSClient.SkipCertVerify,
                                        .Fingerprint = option.TLSClient.Fingerprint,
                                        .Certificate = option.TLSClient.Certificate,
                                        .PrivateKey = option.TLSClient.PrivateKey,
                                        .NextProtos = {"h3"}});
    if (!quicTls) return Fail(quicTls.error());
    auto d = std::make_shared<TrustTunnelQuicDial>();
    d->addr = addr;
    d->prefer = option.Basic.IPVersion;
    d->dialer = a->Dialer();
    d->tls = *quicTls;
    d->ech = tls->ECH;
    d->clientFingerprint = option.TLSClient.ClientFingerprint;
    d->congestion = option.CongestionController;
    d->cwnd = option.CWND;
    d->bbrProfile = option.BBRProfile;
    client.DialQUIC = [d](context::ContextPtr ctx, std::string,
                          std::shared_ptr<const tls::TlsSettings>, quic::Config config) {
      return DialTrustTunnelQuic(d, std::move(ctx), std::move(config));
    };
  }
  TrustTunnel* self = a.get();
  // The adapter owns the pool: its dials run while the adapter lives. The ALPN list is the
  // one the client settled on ("h2" when none was set).
  client.DialTLS = [self, tls](context::ContextPtr ctx, std::string,
                               std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
    auto tcp = co_await self->DialServer(ctx);
    if (!tcp) co_return Fail(tcp.error());
    co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(*tcp), *tls);
  };
  tls->NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h2"} : option.ALPN;
  auto pool = trusttunnel::PoolClient::New(context::Background(), std::move(client));
  if (!pool) return Fail(pool.error());
  a->pool_ = std::move(*pool);
  return a;
}

}  // namespace tessik::outbound
