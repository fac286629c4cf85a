#include "adapter/outbound/hysteria2.h"

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "log/log.h"
#include "transport/tuic/common/congestion.h"

namespace tessik::outbound {

namespace {

namespace hy2 = transport::hysteria2;

constexpr uint16_t kTls13 = 0x0304;

}  // namespace

Task<Result<std::shared_ptr<quic::Connection>>> DialQuic(std::shared_ptr<QuicDialState> st,
                                                         context::ContextPtr ctx,
                                                         std::string address, quic::Config config) {
  auto server = co_await resolveUDPAddr(ctx, "udp", address, st->prefer);
  if (!server) co_return Fail(server.error());
  auto pc = co_await st->dialer->ListenPacket(ctx, "udp", "", server->ToSocks());
  if (!pc) co_return Fail(pc.error());
  co_return co_await context::RunWithContext(
      ctx, quic::Dial(std::move(*pc), *server, st->tls, std::move(config)));
}

Hysteria2::Hysteria2(const BaseParams& params, Hysteria2Option option)
    : Base(params), option_(std::move(option)) {
  SetDialer(option_.Basic.NewDialer(DialOptions()));
}

Hysteria2::~Hysteria2() {
  if (client_) client_->Close(Error::New("proxy removed"));
}

Status Hysteria2::Close() {
  if (client_) client_->Close(Error::New("proxy removed"));
  return {};
}

Task<Result<std::unique_ptr<constant::Conn>>> Hysteria2::DialContext(context::ContextPtr ctx,
                                                                     MetadataPtr metadata) {
  auto stream = co_await client_->DialTCP(std::move(ctx), metadata->RemoteAddress());
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Hysteria2::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto pc = co_await client_->ListenUDP(std::move(ctx));
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail("packetConn is nil");
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& input) {
  Hysteria2Option option = input;
  const std::string serverAddr = ServerAddr(option.Server, option.Port);

  auto salamander = hy2::SalamanderPassword(option.Obfs, option.ObfsPassword);
  if (!salamander) return Fail(salamander.error());

  auto tlsSettings = NewProxyTlsSettings(
      {.ServerName = option.SNI.empty() ? option.Server : option.SNI,
       .SkipCertVerify = option.SkipCertVerify,
       .Fingerprint = option.Fingerprint,
       .Certificate = option.Certificate,
       .PrivateKey = option.PrivateKey,
       .NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN,
       .MinVersion = kTls13});
  if (!tlsSettings) return Fail(tlsSettings.error());

  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (*ech) log::Warnln("hysteria2 {}: ech-opts is not available over QUIC yet", serverAddr);

  if (option.UdpMTU == 0) option.UdpMTU = static_cast<int>(hy2::DefaultUDPMTU);

  auto hopping =
      hy2::ParsePortHopping(option.Ports, option.HopInterval, static_cast<uint16_t>(option.Port));
  if (!hopping) return Fail(hopping.error());

  BaseParams params =
      ServerParams(option.Basic, option.Name, serverAddr, constant::AdapterType::Hysteria2, true);
  auto adapter = std::make_shared<Hysteria2>(params, option);

  auto state = std::make_shared<QuicDialState>();
  state->prefer = option.Basic.IPVersion;
  state->dialer = adapter->Dialer();
  state->tls = *tlsSettings;

  hy2::ClientOptions o;
  o.dial = [state](context::ContextPtr ctx, std::string address, quic::Config config) {
    return DialQuic(state, std::move(ctx), std::move(address), std::move(config));
  };
  o.serverAddress = serverAddr;
  if (!hopping->ports.empty()) {
    o.serverPorts = hopping->ports;
    o.hopIntervalMin = hopping->minInterval;
    o.hopIntervalMax = hopping->maxInterval;
  }
  o.sendBps = StringToBps(option.Up);
  o.receiveBps = StringToBps(option.Down);
  o.salamanderPassword = *salamander;
  o.password = option.Password;
  auto window = [](int v) { return v > 0 ? static_cast<uint64_t>(v) : uint64_t{0}; };
  o.quic.initialStreamWindow = window(option.InitialStreamReceiveWindow);
  o.quic.maxStreamWindow = window(option.MaxStreamReceiveWindow);
  o.quic.initialConnectionWindow = window(option.InitialConnectionReceiveWindow);
  o.quic.maxConnectionWindow = window(option.MaxConnectionReceiveWindow);
  const int cwnd = option.CWND == 0 ? 32 : option.CWND;
  o.installBBR = [cwnd, profile = option.BBRProfile](quic::Connection& conn) {
    tuic::SetCongestionController(conn, "bbr", cwnd, profile);
  };
  o.udpMTU = static_cast<uint32_t>(option.UdpMTU);
  adapter->client_ = hy2::Client::New(o);
  adapter->clientOptions_ = std::move(o);
  return adapter;
}

}  // namespace tessik::outbound
