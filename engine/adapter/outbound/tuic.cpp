#include "adapter/outbound/tuic.h"

#include "adapter/outbound/util.h"
#include "common/utils/uuid.h"
#include "component/tls/engine/handshake.h"
#include "log/log.h"
#include "transport/tuic/common/congestion.h"
#include "transport/tuic/pool.h"
#include "transport/uot/uot.h"

namespace tessik::outbound {

namespace {

constexpr size_t kMaxFrame = 1400;
constexpr uint16_t kTls13 = 0x0304;

// What the pool's dial function needs; shared so that it does not keep the adapter alive.
struct DialState {
  std::string addr;
  constant::DNSPrefer prefer = constant::DNSPrefer::DualStack;
  std::shared_ptr<constant::Dialer> dialer;
  std::shared_ptr<tls::TlsSettings> tls;
  quic::Config quic;
  std::string congestion;
  int cwnd = 32;
  std::string bbrProfile;
  bool early = false;  // "reduce-rtt": 0-RTT with the server's last ticket
};

Task<Result<tuic::ConnPtr>> DialQuic(std::shared_ptr<DialState> st, context::ContextPtr ctx) {
  auto server = co_await resolveUDPAddr(ctx, "udp", st->addr, st->prefer);
  if (!server) co_return Fail(server.error());
  auto pc = co_await st->dialer->ListenPacket(ctx, "udp", "", server->ToSocks());
  if (!pc) co_return Fail(pc.error());
  auto conn = co_await context::RunWithContext(
      ctx, quic::Dial(std::move(*pc), *server, st->tls, st->quic, st->early));
  if (!conn) co_return Fail(conn.error());
  tuic::SetCongestionController(**conn, st->congestion, st->cwnd, st->bbrProfile);
  co_return *conn;
}

}  // namespace

Tuic::Tuic(const BaseParams& params, TuicOption option) : Base(params), option_(std::move(option)) {
  SetDialer(option_.Basic.NewDialer(DialOptions()));
}

Tuic::~Tuic() = default;

Task<Result<std::unique_ptr<net::Conn>>> Tuic::dialStream(context::ContextPtr ctx,
                                                          MetadataPtr metadata) {
  co_return co_await client_->DialContext(std::move(ctx), std::move(metadata));
}

Task<Result<std::unique_ptr<constant::Conn>>> Tuic::DialContext(context::ContextPtr ctx,
                                                                MetadataPtr metadata) {
  auto stream = co_await dialStream(std::move(ctx), std::move(metadata));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Tuic::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  if (!option_.UDPOverStream) {
    auto pc = co_await client_->ListenPacket(std::move(ctx), std::move(metadata));
    if (!pc) co_return Fail(pc.error());
    co_return newPacketConn(std::move(*pc), *this);
  }
  const auto version = static_cast<uint8_t>(option_.UDPOverStreamVersion);
  auto marker = std::make_shared<constant::Metadata>(*metadata);
  marker->Host = std::string(uot::MagicAddressOf(version));
  marker->DstIP = {};
  marker->DstPort = 0;
  auto stream = co_await dialStream(std::move(ctx), std::move(marker));
  if (!stream) co_return Fail(stream.error());
  net::SocksAddress destination(metadata->DstIP, metadata->DstPort);
  co_return newPacketConn(
      std::make_unique<uot::PacketConn>(std::move(*stream), version, destination), *this);
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& input) {
  TuicOption option = input;
  const std::string serverAddr = ServerAddr(option.Server, option.Port);
  const std::string serverName = option.SNI.empty() ? option.Server : option.SNI;

  auto tlsSettings = NewProxyTlsSettings(
      {.ServerName = serverName,
       .SkipCertVerify = option.SkipCertVerify,
       .Fingerprint = option.Fingerprint,
       .Certificate = option.Certificate,
       .PrivateKey = option.PrivateKey,
       .NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN,
       .MinVersion = kTls13});
  if (!tlsSettings) return Fail(tlsSettings.error());

  if (option.RequestTimeout == 0) option.RequestTimeout = 8000;
  if (option.HeartbeatInterval <= 0) option.HeartbeatInterval = 10000;
  if (option.MaxUdpRelayPacketSize == 0) option.MaxUdpRelayPacketSize = 1252;
  if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 100;
  if (option.CWND == 0) option.CWND = 32;

  Tuic::Derived d;
  d.v4 = !option.Token.empty();
  d.quicRelay = option.UdpRelayMode == "quic";
  d.requestTimeout = std::chrono::milliseconds(option.RequestTimeout);
  const size_t overhead = d.v4 ? tuic::kPacketOverheadV4 : tuic::kPacketOverheadV5;
  size_t frame = option.MaxDatagramFrameSize > 0
                     ? static_cast<size_t>(option.MaxDatagramFrameSize)
                     : static_cast<size_t>(std::max(option.MaxUdpRelayPacketSize, 0)) + overhead;
  frame = std::min(frame, kMaxFrame);
  d.maxDatagramFrameSize = frame;
  size_t relay = frame > overhead ? frame - overhead : 1;
  if (!d.v4) relay = std::min(relay, tuic::kMaxFragSizeV5);
  d.maxUdpRelayPacketSize = relay;
  option.MaxDatagramFrameSize = static_cast<int>(frame);
  option.MaxUdpRelayPacketSize = static_cast<int>(relay);

  const int64_t streams = option.MaxOpenStreams;
  const int64_t tenth = (streams + 9) / 10;
  d.quic.enableDatagrams = true;
  d.quic.maxDatagramFrameSize = frame + tuic::kDatagramFrameHeader;
  d.quic.disablePathMtuDiscovery = option.DisableMTUDiscovery;
  d.quic.maxIncomingStreams = static_cast<uint64_t>(std::max<int64_t>(1, streams + tenth));
  d.quic.maxIncomingUniStreams = d.quic.maxIncomingStreams;
  d.quic.keepAlivePeriod = std::chrono::milliseconds(option.HeartbeatInterval);
  if (option.ReceiveWindowConn > 0) {
    d.quic.initialStreamWindow = d.quic.maxStreamWindow =
        static_cast<uint64_t>(option.ReceiveWindowConn);
  } else {
    d.quic.initialStreamWindow = 1572864;
    d.quic.maxStreamWindow = 15728640;
  }
  if (option.ReceiveWindow > 0) {
    d.quic.initialConnectionWindow = d.quic.maxConnectionWindow =
        static_cast<uint64_t>(option.ReceiveWindow);
  } else {
    d.quic.initialConnectionWindow = 6710886;
    d.quic.maxConnectionWindow = 67108864;
  }
  // The whole frame fits one packet when the packets are large enough to hold it.
  d.quic.packetSize = static_cast<uint16_t>(std::clamp<size_t>(frame + 40, 1252, 1452));

  std::string dialAddr = serverAddr;
  if (!option.Ip.empty()) dialAddr = ServerAddr(option.Ip, option.Port);
  // Without a name in the hello the certificate is still checked against the configured one.
  if (option.DisableSni) (*tlsSettings)->ServerName = serverName;

  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (*ech) log::Warnln("tuic {}: ech-opts is not available over QUIC yet", serverAddr);
  // The tickets of this node's server, for the 0-RTT of the next connection.
  if (option.ReduceRtt) d.quic.sessionCache = tls::engine::NewLRUClientSessionCache(4);

  if (option.UDPOverStreamVersion == 0) option.UDPOverStreamVersion = uot::Version1;
  if (option.UDPOverStreamVersion != uot::Version1 &&
      option.UDPOverStreamVersion != uot::Version2) {
    return Fail(Errorf("tuic {} unknown udp over stream protocol version: {}", serverAddr,
                       option.UDPOverStreamVersion));
  }

  BaseParams params =
      ServerParams(option.Basic, option.Name, dialAddr, constant::AdapterType::Tuic, true);
  params.TFO = option.FastOpen;
  auto t = std::make_shared<Tuic>(params, option);

  d.maxOpenStreams = std::max<int64_t>(1, streams == 100 ? streams - tenth : streams);
  t->derived_ = d;

  auto state = std::make_shared<DialState>();
  state->addr = dialAddr;
  state->prefer = option.Basic.IPVersion;
  state->dialer = t->Dialer();
  state->tls = *tlsSettings;
  state->quic = d.quic;
  state->congestion = option.CongestionController;
  state->cwnd = option.CWND;
  state->bbrProfile = option.BBRProfile;
  state->early = option.ReduceRtt;
  tuic::DialFunc dial = [state](context::ContextPtr ctx) {
    return DialQuic(state, std::move(ctx));
  };

  const auto mode = d.quicRelay ? tuic::UdpRelayMode::Quic : tuic::UdpRelayMode::Native;
  if (d.v4) {
    tuic::v4::ClientOption o;
    o.token = tuic::v4::GenTKN(option.Token);
    o.udpRelayMode = mode;
    o.requestTimeout = d.requestTimeout;
    o.maxUdpRelayPacketSize = relay;
    o.fastOpen = option.FastOpen;
    o.maxOpenStreams = d.maxOpenStreams;
    t->client_ = tuic::PoolClient::NewV4(o, dial);
  } else {
    tuic::v5::ClientOption o;
    if (auto uuid = utils::UUID::FromString(option.UUID)) {
      o.uuid = uuid->bytes;
    } else {
      log::Warnln("tuic {}: uuid {:?} is no UUID; authenticating with the all-zero UUID",
                  serverAddr, option.UUID);
    }
    o.password = option.Password;
    o.udpRelayMode = mode;
    o.maxUdpRelayPacketSize = relay;
    o.maxOpenStreams = d.maxOpenStreams;
    t->client_ = tuic::PoolClient::NewV5(o, dial);
  }
  return t;
}

}  // namespace tessik::outbound
