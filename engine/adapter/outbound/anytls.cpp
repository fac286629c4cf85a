#include "adapter/outbound/anytls.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "transport/anytls/client.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"

namespace tessik::outbound {

AnyTLS::AnyTLS(const BaseParams& params, AnyTLSOption option)
    : Base(params), option_(std::move(option)) {
  SetDialer(option_.Basic.NewDialer(Base::DialOptions()));
}

AnyTLS::~AnyTLS() {
  (void)Close();
}

Status AnyTLS::Close() {
  if (client_) return client_->Close();
  return {};
}

Task<Result<std::unique_ptr<constant::Conn>>> AnyTLS::DialContext(context::ContextPtr ctx,
                                                                  MetadataPtr metadata) {
  // A metadata with neither host nor IP names "<nil>", as its text form does.
  net::SocksAddress destination =
      !metadata->Host.empty() ? net::SocksAddress(metadata->Host, metadata->DstPort)
                              : (metadata->DstIP.IsValid()
                                     ? net::SocksAddress(metadata->DstIP, metadata->DstPort)
                                     : net::SocksAddress(std::string("<nil>"), metadata->DstPort));
  auto stream =
      co_await client_->CreateProxy(std::move(ctx), socks5::AddrFromSocksAddress(destination));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> AnyTLS::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  const auto marker = socks5::AddrFromSocksAddress(
      net::SocksAddress(std::string(uot::MagicAddressOf(uot::Version2)), 0));
  auto stream = co_await client_->CreateProxy(std::move(ctx), marker);
  if (!stream) co_return Fail(stream.error());
  // Non-connect mode: the request leaves with the first datagram, every datagram names its
  // address; the framing serialises its writers.
  net::SocksAddress destination(metadata->DstIP, metadata->DstPort);
  auto framed = std::make_unique<uot::PacketConn>(std::move(*stream), uot::Version2, destination);
  co_return newPacketConn(std::move(framed), *this);
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& input) {
  AnyTLSOption option = input;
  const std::string addr = ServerAddr(option.Server, option.Port);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::AnyTLS, option.UDP);
  auto a = std::make_shared<AnyTLS>(params, option);
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  anytls::ClientConfig config;
  config.Password = option.Password;
  config.IdleSessionCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  config.IdleSessionTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  config.MinIdleSession = option.MinIdleSession;
  AnyTLS* self = a.get();
  // The adapter owns the client: its dials run while the adapter lives.
  config.Dialer = [self](context::ContextPtr ctx) { return self->DialServer(std::move(ctx)); };
  vmess::TLSConfig& tls = config.TLSConfig;
  tls.Host = option.SNI.empty() ? option.Server : option.SNI;
  tls.SkipCertVerify = option.TLSClient.SkipCertVerify;
  tls.NextProtos = option.ALPN;
  tls.FingerPrint = option.TLSClient.Fingerprint;
  tls.Certificate = option.TLSClient.Certificate;
  tls.PrivateKey = option.TLSClient.PrivateKey;
  tls.ClientFingerprint = option.TLSClient.ClientFingerprint;
  tls.ECH = std::move(*ech);
  a->client_ = std::make_unique<anytls::Client>(std::move(config));
  return a;
}

}  // namespace tessik::outbound
