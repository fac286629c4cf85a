#include "adapter/outbound/vless.h"

#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/utils/global_id.h"
#include "component/ech/ech.h"
#include "component/quic/quic.h"
#include "transport/vless/encryption/encryption.h"
#include "transport/vless/vless.h"
#include "transport/vmess/fingerprint.h"
#include "transport/vmess/packet.h"
#include "transport/xhttp/client.h"

namespace tessik::outbound {

namespace {

void CopyKeys(const XHTTPOptions& o, xhttp::Config& c) {
  c.Path = o.Path;
  c.Host = o.Host;
  for (const auto& [name, value] : o.Headers) c.Headers.emplace_back(name, value);
  c.NoGRPCHeader = o.NoGRPCHeader;
#define TESSIK_XHTTP_COPY_TEXT(f) c.f = o.f;
  TESSIK_XHTTP_COPY_TEXT(XPaddingBytes)
  TESSIK_XHTTP_COPY_TEXT(XPaddingObfsMode)
  TESSIK_XHTTP_COPY_TEXT(XPaddingKey)
  TESSIK_XHTTP_COPY_TEXT(XPaddingHeader)
  TESSIK_XHTTP_COPY_TEXT(XPaddingPlacement)
  TESSIK_XHTTP_COPY_TEXT(XPaddingMethod)
  TESSIK_XHTTP_COPY_TEXT(UplinkHTTPMethod)
  TESSIK_XHTTP_COPY_TEXT(SessionPlacement)
  TESSIK_XHTTP_COPY_TEXT(SessionKey)
  TESSIK_XHTTP_COPY_TEXT(SeqPlacement)
  TESSIK_XHTTP_COPY_TEXT(SeqKey)
  TESSIK_XHTTP_COPY_TEXT(UplinkDataPlacement)
  TESSIK_XHTTP_COPY_TEXT(UplinkDataKey)
  TESSIK_XHTTP_COPY_TEXT(UplinkChunkSize)
  TESSIK_XHTTP_COPY_TEXT(ScMaxEachPostBytes)
  TESSIK_XHTTP_COPY_TEXT(ScMinPostsIntervalMs)
#undef TESSIK_XHTTP_COPY_TEXT
}

// The download block's keys over the upload ones: each present key wins.
XHTTPOptions MergeDownload(const XHTTPOptions& up, const XHTTPDownloadSettings& d) {
  XHTTPOptions merged = up;
#define TESSIK_XHTTP_MERGE(f, k, T) \
  if (d.f) merged.f = *d.f;
  TESSIK_XHTTP_KEYS(TESSIK_XHTTP_MERGE)
#undef TESSIK_XHTTP_MERGE
  merged.Host = d.Host ? *d.Host : up.Host;
  if (d.ReuseSettings) merged.ReuseSettings = d.ReuseSettings;
  return merged;
}

std::optional<xhttp::ReuseConfig> ReuseOf(const std::optional<XHTTPReuseSettings>& r) {
  if (!r) return std::nullopt;
  return xhttp::ReuseConfig{r->MaxConcurrency, r->MaxConnections, r->CMaxReuseTimes,
                            r->HMaxRequestTimes, r->HMaxReusableSecs};
}

xhttp::Duration KeepAliveOf(const std::optional<XHTTPReuseSettings>& r) {
  return r ? xhttp::Duration(std::chrono::seconds(r->HKeepAlivePeriod)) : xhttp::Duration::zero();
}

// One side's HTTP transports: TCP and TLS through a stream of the plain TCP network, QUIC for
// HTTP/3.
struct XHTTPSide {
  std::shared_ptr<V2rayStream> stream;
  std::string addr;
  std::shared_ptr<constant::Dialer> dialer;
  constant::DNSPrefer prefer = constant::DNSPrefer::DualStack;
  bool tls = false;
  bool reality = false;
  std::vector<std::string> alpn;
  xhttp::Duration keepAlive{};
  std::shared_ptr<tls::TlsSettings> quicTls;  // none: settings that failed, see quicErr
  std::optional<Error> quicErr;
  std::shared_ptr<const ech::Config> ech;  // none: ECH off
  std::string clientFingerprint;           // as the TLS dials take it ("": the global one)
};

xhttp::TransportMaker MakerOf(std::shared_ptr<const XHTTPSide> side) {
  return [side]() {
    xhttp::DialRawFunc dialRaw = [side](context::ContextPtr ctx) {
      return side->stream->Dial(ctx);
    };
    xhttp::WrapTLSFunc wrap = [side](context::ContextPtr ctx, std::unique_ptr<net::Conn> raw,
                                     bool forH2) {
      return side->stream->Secure(std::move(ctx), std::move(raw), forH2);
    };
    xhttp::DialQUICFunc dialQuic =
        [side](context::ContextPtr ctx,
               quic::Config config) -> Task<Result<std::shared_ptr<quic::Connection>>> {
      if (!side->tls) co_return Fail("xhttp HTTP/3 requires TLS");
      if (side->reality) co_return Fail("xhttp HTTP/3 does not support reality");
      if (!side->quicTls) co_return Fail(*side->quicErr);
      // The ECH list is looked up per dial, into settings of this connection's own.
      std::shared_ptr<const tls::TlsSettings> tlsSettings = side->quicTls;
      if (side->ech) {
        auto own = std::make_shared<tls::TlsSettings>(*side->quicTls);
        if (auto st = co_await ech::ClientHandle(ctx, side->ech.get(), *own); !st) {
          co_return Fail(st.error());
        }
        tlsSettings = std::move(own);
      }
      // The browser's hello as far as QUIC carries it; looked up per dial like the TLS dials'.
      if (auto identity = vmess::detail::FindFingerprint(side->clientFingerprint)) {
        config.helloIdentity = std::make_shared<const tls::HelloIdentity>(std::move(*identity));
      }
      auto server = co_await resolveUDPAddr(ctx, "udp", side->addr, side->prefer);
      if (!server) co_return Fail(server.error());
      auto pc = co_await side->dialer->ListenPacket(ctx, "udp", "", server->ToSocks());
      if (!pc) co_return Fail(pc.error());
      co_return co_await context::RunWithContext(
          ctx, quic::Dial(std::move(*pc), *server, std::move(tlsSettings), std::move(config)));
    };
    return xhttp::NewTransport(dialRaw, wrap, dialQuic, side->alpn, side->keepAlive);
  };
}

// The dial settings of the adapter.
struct DialVia {
  std::shared_ptr<constant::Dialer> dialer;
  constant::DNSPrefer prefer;
};

Result<std::shared_ptr<XHTTPSide>> NewSide(V2rayStreamOption streamOption, std::string addr,
                                           const DialVia& v,
                                           std::shared_ptr<const RealityParams> reality,
                                           std::shared_ptr<const ech::Config> ech,
                                           std::string serverHost, xhttp::Duration keepAlive) {
  auto side = std::make_shared<XHTTPSide>();
  side->tls = streamOption.TLS;
  side->reality = reality != nullptr;
  side->alpn = streamOption.ALPN;
  side->keepAlive = keepAlive;
  side->addr = addr;
  side->dialer = v.dialer;
  side->prefer = v.prefer;
  side->ech = ech;
  side->clientFingerprint = streamOption.TLSClient.ClientFingerprint;
  auto quicTls = NewProxyTlsSettings(
      {.ServerName = streamOption.ServerName.empty() ? serverHost : streamOption.ServerName,
       .SkipCertVerify = streamOption.TLSClient.SkipCertVerify,
       .Fingerprint = streamOption.TLSClient.Fingerprint,
       .Certificate = streamOption.TLSClient.Certificate,
       .PrivateKey = streamOption.TLSClient.PrivateKey,
       .NextProtos = {"h3"}});
  if (quicTls) {
    side->quicTls = *quicTls;
  } else {
    side->quicErr = quicTls.error();
  }
  streamOption.Network.clear();
  auto stream = V2rayStream::New(std::move(streamOption), std::move(addr), v.dialer,
                                 std::move(reality), std::move(ech));
  if (!stream) return Fail(stream.error());
  side->stream = std::move(*stream);
  return side;
}

// The XHTTP client of "xhttp-opts" (and "download-settings").
Result<std::shared_ptr<xhttp::Client>> NewXHTTPClient(const VlessOption& option, const DialVia& v,
                                                      const std::string& addr,
                                                      std::shared_ptr<const RealityParams> reality,
                                                      std::shared_ptr<const ech::Config> ech) {
  const XHTTPOptions& o = option.XHTTPOpts;
  auto cfg = std::make_shared<xhttp::Config>();
  CopyKeys(o, *cfg);
  cfg->Mode = o.Mode;
  if (cfg->Host.empty()) cfg->Host = !option.ServerName.empty() ? option.ServerName : option.Server;
  cfg->Reuse = ReuseOf(o.ReuseSettings);
  const bool hasReality = reality != nullptr;
  auto upload = NewSide(StreamOptionOf(option), addr, v, reality, ech, option.Server,
                        KeepAliveOf(o.ReuseSettings));
  if (!upload) return Fail(upload.error());
  xhttp::TransportMaker downloadMaker;
  if (o.DownloadSettings) {
    if (o.Mode == "stream-one") {
      return Fail("xhttp mode \"stream-one\" cannot be used with download-settings");
    }
    const XHTTPDownloadSettings& d = *o.DownloadSettings;
    V2rayStreamOption so = StreamOptionOf(option);
    const std::string server = d.Server.value_or(option.Server);
    const int port = d.Port.value_or(option.Port);
    if (d.TLS) so.TLS = *d.TLS;
    if (d.ALPN) so.ALPN = *d.ALPN;
    if (d.SkipCertVerify) so.TLSClient.SkipCertVerify = *d.SkipCertVerify;
    if (d.Fingerprint) so.TLSClient.Fingerprint = *d.Fingerprint;
    if (d.Certificate) so.TLSClient.Certificate = *d.Certificate;
    if (d.PrivateKey) so.TLSClient.PrivateKey = *d.PrivateKey;
    if (d.ServerName) so.ServerName = *d.ServerName;
    if (d.ClientFingerprint) so.TLSClient.ClientFingerprint = *d.ClientFingerprint;
    std::shared_ptr<const RealityParams> dReality = reality;
    std::shared_ptr<const ech::Config> dEch = ech;
    if (d.RealityOpts) {
      auto parsed = d.RealityOpts->Parse();
      if (!parsed) return Fail(parsed.error());
      dReality = *parsed;
    }
    if (d.ECHOpts) {
      auto parsed = d.ECHOpts->Parse();
      if (!parsed) return Fail(parsed.error());
      dEch = *parsed;
    }
    XHTTPOptions merged = MergeDownload(o, d);
    auto dcfg = std::make_shared<xhttp::Config>();
    CopyKeys(merged, *dcfg);
    dcfg->Mode = o.Mode;
    if (dcfg->Host.empty()) dcfg->Host = !so.ServerName.empty() ? so.ServerName : server;
    dcfg->Reuse = ReuseOf(merged.ReuseSettings);
    auto download = NewSide(so, ServerAddr(server, port), v, dReality, dEch, server,
                            KeepAliveOf(merged.ReuseSettings));
    if (!download) return Fail(download.error());
    downloadMaker = MakerOf(*download);
    cfg->DownloadConfig = std::move(dcfg);
  }
  return xhttp::Client::New(cfg, MakerOf(*upload), downloadMaker, hasReality);
}

}  // namespace

Vless::Vless(const BaseParams& params, VlessOption option)
    : StreamAdapter(params, std::move(option)) {}

Vless::~Vless() = default;

Status Vless::Close() {
  Status st = stream_->Close();
  if (xhttp_) {
    if (auto x = xhttp_->Close(); !x) st = x;
  }
  return st;
}

Task<Result<std::unique_ptr<net::Conn>>> Vless::StreamConnContext(context::ContextPtr ctx,
                                                                  std::unique_ptr<net::Conn> c,
                                                                  MetadataPtr metadata) {
  Result<std::unique_ptr<net::Conn>> layered = Fail("xhttp: no stream");
  if (xhttp_) {
    // The XHTTP requests make their own connections.
    if (c) (void)c->Close();
    layered = co_await xhttp_->Dial();
  } else {
    layered = co_await stream_->Layer(std::move(ctx), std::move(c));
  }
  if (!layered) co_return Fail(layered.error());
  if (encryption_) {
    auto encrypted = co_await encryption_->Handshake(std::move(*layered));
    if (!encrypted) co_return Fail(encrypted.error());
    *layered = std::move(*encrypted);
  }
  vless::DstAddr dst;
  if (metadata->NetWork != constant::NetWork::UDP) {
    dst = vless::DstAddr::From(metadata->Host.empty()
                                   ? metadata->AddrPort()
                                   : net::SocksAddress(metadata->Host, metadata->DstPort),
                               false, false);
  } else if (option_.PacketAddr) {
    dst = vless::DstAddr::From(net::SocksAddress(vmess::kPacketAddrFqdn, vmess::kPacketAddrPort),
                               true, false);
  } else {
    // A datagram goes to the resolved IP even when the flow has a name.
    dst = vless::DstAddr::From(metadata->AddrPort(), true, option_.XUDP);
  }
  // Nothing is sent yet: the header leaves with the first write.
  co_return client_->StreamConn(std::move(*layered), dst);
}

Task<Result<std::unique_ptr<net::Conn>>> Vless::DialStream(context::ContextPtr ctx,
                                                           MetadataPtr metadata) {
  std::unique_ptr<net::Conn> rawConn;
  if (!xhttp_) {
    auto raw = co_await stream_->Dial(ctx);
    if (!raw) co_return Fail(raw.error());
    rawConn = std::move(*raw);
  }
  auto stream = co_await StreamConnContext(std::move(ctx), std::move(rawConn), std::move(metadata));
  if (!stream) co_return Fail(Error::Wrap(stream.error(), Addr() + " connect error"));
  co_return std::move(*stream);
}

Task<Result<std::unique_ptr<constant::Conn>>> Vless::DialContext(context::ContextPtr ctx,
                                                                 MetadataPtr metadata) {
  auto tcp = std::make_shared<constant::Metadata>(*metadata);
  tcp->NetWork = constant::NetWork::TCP;
  auto stream = co_await DialStream(std::move(ctx), std::move(tcp));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Vless::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto udp = std::make_shared<constant::Metadata>(*metadata);
  udp->NetWork = constant::NetWork::UDP;
  auto stream = co_await DialStream(std::move(ctx), udp);
  if (!stream) co_return Fail(stream.error());
  std::unique_ptr<net::PacketConn> pc;
  if (option_.XUDP) {
    std::array<uint8_t, 8> globalId{};
    if (udp->SourceValid()) globalId = utils::GlobalID(udp->SourceAddress());
    pc = vmess::NewXUDPConn(std::move(*stream), globalId, udp->UDPAddr());
  } else {
    pc = vmess::NewPacketAddrConn(vless::NewPacketConn(std::move(*stream), udp->UDPAddr()));
  }
  co_return newPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), *this);
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& input) {
  VlessOption option = input;
  std::optional<vless::Addons> addons;
  if (option.Flow.size() >= 16) {
    // Longer variants of the name run as the Vision flow itself.
    option.Flow = option.Flow.substr(0, 16);
    if (option.Flow != vless::XRV) {
      return Fail(Errorf("unsupported xtls flow type: {}", option.Flow));
    }
    addons = vless::Addons{.Flow = option.Flow, .Seed = {}};
  } else {
    option.Flow.clear();
  }

  if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;

  auto client = vless::Client::New(option.UUID, addons);
  if (!client) return Fail(client.error());

  const std::string addr = ServerAddr(option.Server, option.Port);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Vless, option.UDP);
  params.XUDP = option.XUDP;
  auto v = std::make_shared<Vless>(params, option);
  v->client_ = std::move(*client);

  auto encryption = vless::encryption::NewClient(option.Encryption);
  if (!encryption) return Fail(encryption.error());
  v->encryption_ = std::move(*encryption);
  auto reality = option.RealityOpts.Parse();
  if (!reality) return Fail(reality.error());
  auto ech = option.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  if (option.Network == "xhttp") {
    auto client = NewXHTTPClient(option, DialVia{v->Dialer(), v->Prefer()}, addr, *reality, *ech);
    if (!client) return Fail(client.error());
    v->xhttp_ = std::move(*client);
  }

  V2rayStreamOption streamOption = StreamOptionOf(option);
  streamOption.RandomWsHost = true;
  auto stream = V2rayStream::New(std::move(streamOption), addr, v->Dialer(), std::move(*reality),
                                 std::move(*ech));
  if (!stream) return Fail(stream.error());
  v->stream_ = std::move(*stream);
  return v;
}

}  // namespace tessik::outbound
