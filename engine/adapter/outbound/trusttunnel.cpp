#include "adapter/outbound/trusttunnel.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "transport/trusttunnel/client.h"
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

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& input) {
  TrustTunnelOption option = input;
  if (option.Quic) return Fail(Error::New("trusttunnel: quic is not supported yet"));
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
