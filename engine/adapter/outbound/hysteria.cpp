#include "adapter/outbound/hysteria.h"

#include "adapter/outbound/hysteria2.h"
#include "adapter/outbound/util.h"
#include "common/base64/base64.h"
#include "common/net/packet/packet.h"
#include "log/log.h"
#include "transport/hysteria/utils/utils.h"

namespace tessik::outbound {

namespace hy = transport::hysteria;

namespace {

constexpr uint64_t kBpsPerMbps = 125000;
// Receive windows when none is set: a tenth of the maximum to start with.
constexpr uint64_t kStreamWindow = 15728640;
constexpr uint64_t kConnWindow = 67108864;

}  // namespace

Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  const uint64_t up = StringToBps(Up);
  if (up == 0) return Fail(Errorf("invaild upload speed: {}", Up));
  const uint64_t down = StringToBps(Down);
  if (down == 0) return Fail(Errorf("invaild download speed: {}", Down));
  return std::pair{up, down};
}

Hysteria::Hysteria(const BaseParams& params, HysteriaOption option)
    : Base(params), option_(std::move(option)) {
  SetDialer(option_.Basic.NewDialer(DialOptions()));
}

Hysteria::~Hysteria() {
  if (client_) (void)client_->Close();
}

Status Hysteria::Close() {
  return client_ ? client_->Close() : Status{};
}

Task<Result<std::unique_ptr<constant::Conn>>> Hysteria::DialContext(context::ContextPtr ctx,
                                                                    MetadataPtr metadata) {
  auto stream = co_await client_->DialTCP(std::move(ctx), metadata->String(), metadata->DstPort);
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Hysteria::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto pc = co_await client_->DialUDP(std::move(ctx));
  if (!pc) co_return Fail(pc.error());
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& input) {
  HysteriaOption option = input;
  const std::string serverAddr = ServerAddr(option.Server, option.Port);

  auto tlsSettings = NewProxyTlsSettings(
      {.ServerName = option.SNI.empty() ? option.Server : option.SNI,
       .SkipCertVerify = option.SkipCertVerify,
       .Fingerprint = option.Fingerprint,
       .Certificate = option.Certificate,
       .PrivateKey = option.PrivateKey,
       .NextProtos = option.ALPN.empty() ? std::vector<std::string>{"hysteria"} : option.ALPN,
       .MinVersion = 0x0304});
  if (!tlsSettings) return Fail(tlsSettings.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (*ech) log::Warnln("hysteria {}: ech-opts is not available over QUIC yet", serverAddr);

  hy::core::ClientOptions o;
  // Receive windows: a configured one is both the start and the maximum.
  if (option.ReceiveWindowConn > 0) {
    o.quic.initialStreamWindow = o.quic.maxStreamWindow =
        static_cast<uint64_t>(option.ReceiveWindowConn);
  } else {
    o.quic.initialStreamWindow = kStreamWindow / 10;
    o.quic.maxStreamWindow = kStreamWindow;
  }
  if (option.ReceiveWindow > 0) {
    o.quic.initialConnectionWindow = o.quic.maxConnectionWindow =
        static_cast<uint64_t>(option.ReceiveWindow);
  } else {
    o.quic.initialConnectionWindow = kConnWindow / 10;
    o.quic.maxConnectionWindow = kConnWindow;
  }
  o.protocol = !option.ObfsProtocol.empty() ? option.ObfsProtocol : option.Protocol;
  if (o.protocol.empty()) o.protocol = "udp";
  if (option.HopInterval < 0) return Fail("hysteria: hop-interval must not be negative");
  o.hopInterval = std::chrono::seconds(option.HopInterval == 0 ? 10 : option.HopInterval);

  if (!option.Auth.empty()) {
    auto auth = base64::DecodeString(option.Auth);
    if (!auth) return Fail(auth.error());
    o.auth = std::move(*auth);
  } else {
    o.auth = option.AuthString;
  }
  if (!option.Obfs.empty())
    o.obfuscator = std::make_shared<const hy::obfs::XPlusObfuscator>(option.Obfs);

  auto speed = option.Speed();
  if (!speed) return Fail(speed.error());
  o.sendBps =
      option.UpSpeed != 0 ? static_cast<uint64_t>(option.UpSpeed) * kBpsPerMbps : speed->first;
  o.recvBps =
      option.DownSpeed != 0 ? static_cast<uint64_t>(option.DownSpeed) * kBpsPerMbps : speed->second;

  // The wechat-video disguise keeps one port.
  if (!option.Ports.empty() && o.protocol != "wechat-video") {
    auto ports = hy::utils::parsePorts(option.Ports);
    if (!ports) return Fail(ports.error());
    o.serverPorts = std::move(*ports);
  }
  o.serverAddress = serverAddr;
  o.fastOpen = option.FastOpen;

  BaseParams params =
      ServerParams(option.Basic, option.Name, serverAddr, constant::AdapterType::Hysteria, true);
  params.TFO = option.FastOpen;
  auto adapter = std::make_shared<Hysteria>(params, option);

  auto state = std::make_shared<QuicDialState>();
  state->prefer = option.Basic.IPVersion;
  state->dialer = adapter->Dialer();
  state->tls = *tlsSettings;
  o.dial = [state](context::ContextPtr ctx, std::string address, quic::Config config) {
    return DialQuic(state, std::move(ctx), std::move(address), std::move(config));
  };
  auto client = hy::core::Client::New(o);
  if (!client) return Fail(client.error());
  adapter->client_ = *client;
  adapter->clientOptions_ = std::move(o);
  return adapter;
}

}  // namespace tessik::outbound
