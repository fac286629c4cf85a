#include "adapter/outbound/shadowsocks.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "adapter/outbound/util.h"
#include "common/net/packet/packet.h"
#include "common/net/relay.h"
#include "transport/gost-plugin/gost.h"
#include "transport/shadowsocks/client/method.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/sing-shadowtls/shadowtls.h"
#include "transport/uot/uot.h"
#include "transport/v2ray-plugin/v2ray_plugin.h"

namespace tessik::outbound {

namespace {

// Plug-in options: tag "obfs", weak typing, keys matched exactly then regardless of case, and
// no "_" read as "-".
const structure::Decoder& PluginDecoder() {
  static const auto* decoder = new structure::Decoder({.tag = "obfs", .weak = true});
  return *decoder;
}

// An absent "plugin-opts" reads as an empty table, so required keys are reported as unset.
const utils::Value& PluginOpts(const utils::Value& value) {
  static const auto* empty = new utils::Value(utils::Value::object());
  return value.is_null() ? *empty : value;
}

std::string PortText(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  return hp ? std::string(hp->port) : std::string();
}

}  // namespace

ShadowSocks::ShadowSocks(const BaseParams& params, ShadowSocksOption option,
                         std::shared_ptr<const shadowsocks::Method> method)
    : Base(params), option_(std::move(option)), method_(std::move(method)) {
  SetDialer(option_.Basic.NewDialer(DialOptions()));
}

ShadowSocks::~ShadowSocks() {
  (void)Close();
}

Status ShadowSocks::Close() {
  if (kcptunClient_) kcptunClient_->Close();
  return {};
}

Task<Result<std::unique_ptr<net::Conn>>> ShadowSocks::StreamConnContext(
    context::ContextPtr ctx, std::unique_ptr<net::Conn> c, MetadataPtr metadata) {
  if (obfsMode_ == "tls") {
    c = obfs::NewTLSObfs(std::move(c), obfsOption_.Host);
  } else if (obfsMode_ == "http") {
    c = obfs::NewHTTPObfs(std::move(c), obfsOption_.Host, PortText(Addr()));
  } else if (obfsMode_ == "websocket") {
    // Two statements, not a conditional of two co_awaits: GCC 12 destroys the temporaries of
    // such a conditional twice.
    Result<std::unique_ptr<net::Conn>> wrapped = Fail("no WebSocket plug-in");
    if (v2rayOption_) {
      wrapped = co_await v2rayOption_->NewV2rayObfs(ctx, std::move(c));
    } else {
      wrapped = co_await gostOption_->NewGostWebsocket(ctx, std::move(c));
    }
    if (!wrapped) co_return Fail(Error::Wrap(wrapped.error(), Addr() + " connect error"));
    c = std::move(*wrapped);
  } else if (obfsMode_ == "shadow-tls") {
    // The ShadowTLS client's errors are the TLS handshake's own: they pass as they are.
    shadowtls::ShadowTLSOption tlsOption{.Password = shadowTLSOption_.Password,
                                         .Host = shadowTLSOption_.Host,
                                         .Fingerprint = shadowTLSOption_.Fingerprint,
                                         .Certificate = shadowTLSOption_.Certificate,
                                         .PrivateKey = shadowTLSOption_.PrivateKey,
                                         .ClientFingerprint = option_.ClientFingerprint,
                                         .SkipCertVerify = shadowTLSOption_.SkipCertVerify,
                                         .Version = shadowTLSOption_.Version,
                                         .ALPN = shadowTLSOption_.ALPN};
    auto wrapped = co_await shadowtls::NewShadowTLS(ctx, std::move(c), tlsOption);
    if (!wrapped) co_return Fail(wrapped.error());
    c = std::move(*wrapped);
  }

  socks5::Addr destination;
  if (metadata->NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    destination = socks5::AddrFromSocksAddress(net::SocksAddress(
        std::string(uot::MagicAddressOf(static_cast<uint8_t>(option_.UDPOverTCPVersion))), 0));
  } else {
    destination = socks5::Addr(serializesSocksAddr(*metadata));
  }

  // A stream whose handshake waits for its first write (the WebSocket with early data) must
  // carry the request in that write: the header leaves with the caller's first bytes.
  if (net::NeedHandshake(c.get())) co_return method_->DialEarlyConn(std::move(c), destination);

  net::Conn* raw = c.get();
  std::unique_ptr<net::Conn> result;
  auto request = [this, &c, &destination, &result]() -> Task<Status> {
    auto dialed = co_await method_->DialConn(std::move(c), destination);
    if (!dialed) co_return Fail(dialed.error());
    result = std::move(*dialed);
    co_return Status{};
  };
  if (auto st = co_await RunHandshake(std::move(ctx), *raw, "shadowsocks request", request());
      !st) {
    if (result) {
      (void)result->Close();
    } else if (c) {
      (void)c->Close();
    }
    co_return Fail(st.error());
  }
  co_return std::move(result);
}

Task<Result<std::unique_ptr<net::Conn>>> ShadowSocks::dialThrough(context::ContextPtr ctx,
                                                                  MetadataPtr metadata) {
  if (kcptunClient_) {
    auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
    kcptun::DialFunc dial =
        [self](context::ContextPtr dialCtx) -> Task<Result<kcptun::DialResult>> {
      auto server = co_await resolveUDPAddr(dialCtx, "udp", self->Addr(), self->Prefer());
      if (!server) co_return Fail(server.error());
      auto pc = co_await self->Dialer()->ListenPacket(dialCtx, "udp", "", server->ToSocks());
      if (!pc) co_return Fail(pc.error());
      co_return kcptun::DialResult{std::move(*pc), std::move(*server)};
    };
    auto stream = co_await kcptunClient_->OpenStream(ctx, std::move(dial));
    if (!stream) co_return Fail(Error::Wrap(stream.error(), Addr() + " connect error"));
    co_return co_await StreamConnContext(std::move(ctx), std::move(*stream), std::move(metadata));
  }
  auto c = co_await DialServer(ctx);
  if (!c) co_return Fail(c.error());
  co_return co_await StreamConnContext(std::move(ctx), std::move(*c), std::move(metadata));
}

Task<Result<std::unique_ptr<constant::Conn>>> ShadowSocks::DialContext(context::ContextPtr ctx,
                                                                       MetadataPtr metadata) {
  auto stream = co_await dialThrough(std::move(ctx), std::move(metadata));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> ShadowSocks::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (option_.UDPOverTCP) {
    auto udp = std::make_shared<constant::Metadata>(*metadata);
    udp->NetWork = constant::NetWork::UDP;
    auto stream = co_await dialThrough(ctx, udp);
    if (!stream) co_return Fail(stream.error());
    if (auto st = co_await ResolveUDP(ctx, metadata); !st) {
      (void)(*stream)->Close();
      co_return Fail(st.error());
    }
    net::SocksAddress destination(metadata->DstIP, metadata->DstPort);
    auto framed = std::make_unique<uot::PacketConn>(
        std::move(*stream), static_cast<uint8_t>(option_.UDPOverTCPVersion), destination);
    co_return newPacketConn(std::move(framed), *this);
  }
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer());
  if (!server) co_return Fail(server.error());
  auto pc = co_await Dialer()->ListenPacket(ctx, "udp", "", server->ToSocks());
  if (!pc) co_return Fail(pc.error());
  // Only the server's own datagrams are read: stream ciphers authenticate nothing.
  co_return newPacketConn(
      method_->DialPacketConn(NewSourceFilteredPacketConn(std::move(*pc), *server), *server),
      *this);
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& input) {
  ShadowSocksOption option = input;
  const std::string addr = ServerAddr(option.Server, option.Port);
  auto method = shadowsocks::Method::New(option.Cipher, option.Password);
  if (!method) {
    return Fail(Error::Wrap(method.error(),
                            fmt::format("ss {} cipher: {} initialize error", addr, option.Cipher)));
  }

  std::string obfsMode;
  simpleObfsOption obfsOption;
  std::unique_ptr<v2rayplugin::V2rayObfs> v2ray;
  std::unique_ptr<gost::GostWebsocket> gostWs;
  std::shared_ptr<kcptun::Client> kcptunClient;
  shadowTLSOption shadowTLS;
  if (option.Plugin == "obfs") {
    obfsOption.Host = std::string(kDefaultObfsHost);
    if (auto st = PluginDecoder().Decode(PluginOpts(option.PluginOpts), &obfsOption); !st) {
      return Fail(Error::Wrap(st.error(), fmt::format("ss {} initialize obfs error", addr)));
    }
    if (obfsOption.Mode != "tls" && obfsOption.Mode != "http") {
      return Fail(Errorf("ss {} obfs mode error: {}", addr, obfsOption.Mode));
    }
    obfsMode = obfsOption.Mode;
  } else if (option.Plugin == "v2ray-plugin" || option.Plugin == "gost-plugin") {
    const bool isV2ray = option.Plugin == "v2ray-plugin";
    const std::string what =
        fmt::format("ss {} initialize {} error", addr, isV2ray ? "v2ray-plugin" : "gost-plugin");
    v2rayObfsOption opts;
    opts.Host = std::string(kDefaultObfsHost);
    if (auto st = PluginDecoder().Decode(PluginOpts(option.PluginOpts), &opts); !st) {
      return Fail(Error::Wrap(st.error(), what));
    }
    if (opts.Mode != "websocket") return Fail(Errorf("ss {} obfs mode error: {}", addr, opts.Mode));
    std::shared_ptr<const ech::Config> echConfig;
    if (opts.TLS) {
      auto parsed = opts.ECHOpts.Parse();
      if (!parsed) return Fail(Error::Wrap(parsed.error(), what));
      echConfig = std::move(*parsed);
    }
    if (isV2ray) {
      v2rayplugin::Option o;
      o.Host = opts.Host;
      o.Path = opts.Path;
      o.Headers = opts.Headers;
      o.Mux = opts.Mux;
      o.V2rayHttpUpgrade = opts.V2rayHttpUpgrade;
      o.V2rayHttpUpgradeFastOpen = opts.V2rayHttpUpgradeFastOpen;
      if (opts.TLS) {
        o.TLS = true;
        o.SkipCertVerify = opts.SkipCertVerify;
        o.Fingerprint = opts.Fingerprint;
        o.Certificate = opts.Certificate;
        o.PrivateKey = opts.PrivateKey;
        o.ECHConfig = echConfig;
      }
      v2ray = std::make_unique<v2rayplugin::V2rayObfs>(std::move(o));
    } else {
      gost::Option o;
      o.Host = opts.Host;
      o.Path = opts.Path;
      o.Headers = opts.Headers;
      o.Mux = opts.Mux;
      if (opts.TLS) {
        o.TLS = true;
        o.SkipCertVerify = opts.SkipCertVerify;
        o.Fingerprint = opts.Fingerprint;
        o.Certificate = opts.Certificate;
        o.PrivateKey = opts.PrivateKey;
        o.ECHConfig = echConfig;
      }
      gostWs = std::make_unique<gost::GostWebsocket>(std::move(o));
    }
    obfsMode = "websocket";
  } else if (option.Plugin == "restls") {
    // No restls client is built: a node that asks for one fails here, where its profile can
    // say so, instead of failing every dial later.
    const std::string what = fmt::format("ss {} initialize restls-plugin error", addr);
    restlsOption opts;
    if (auto st = PluginDecoder().Decode(PluginOpts(option.PluginOpts), &opts); !st) {
      return Fail(Error::Wrap(st.error(), what));
    }
    std::string hint = opts.VersionHint;
    std::transform(hint.begin(), hint.end(), hint.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (hint != "tls12" && hint != "tls13") {
      return Fail(
          Error::Wrap(Error::New("invalid version hint: should be either tls12 or tls13"), what));
    }
    return Fail(Error::Wrap(Error::New("restls is not supported"), what));
  } else if (option.Plugin == "shadow-tls") {
    if (auto st = PluginDecoder().Decode(PluginOpts(option.PluginOpts), &shadowTLS); !st) {
      return Fail(
          Error::Wrap(st.error(), fmt::format("ss {} initialize shadow-tls-plugin error", addr)));
    }
    if (shadowTLS.ALPN.empty()) shadowTLS.ALPN = {"h2", "http/1.1"};
    obfsMode = option.Plugin;
  } else if (option.Plugin == "kcptun") {
    const std::string what = fmt::format("ss {} initialize kcptun-plugin error", addr);
    kcptun::Config config;
    if (auto st = PluginDecoder().Decode(PluginOpts(option.PluginOpts), &config); !st) {
      return Fail(Error::Wrap(st.error(), what));
    }
    if (auto st = kcptun::CheckConn(config.Conn); !st) return Fail(Error::Wrap(st.error(), what));
    if (auto st = kcptun::CheckCipher(config.Crypt); !st) {
      return Fail(Error::Wrap(st.error(), what));
    }
    kcptunClient = kcptun::Client::New(std::move(config));
    obfsMode = option.Plugin;
    option.UDPOverTCP = true;
  }

  if (option.UDPOverTCPVersion == 0) option.UDPOverTCPVersion = uot::Version1;
  if (option.UDPOverTCPVersion != uot::Version1 && option.UDPOverTCPVersion != uot::Version2) {
    return Fail(
        Errorf("ss {} unknown udp over tcp protocol version: {}", addr, option.UDPOverTCPVersion));
  }

  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Shadowsocks, option.UDP);
  auto ss = std::make_shared<ShadowSocks>(params, std::move(option), std::move(*method));
  ss->obfsMode_ = std::move(obfsMode);
  ss->obfsOption_ = std::move(obfsOption);
  ss->v2rayOption_ = std::move(v2ray);
  ss->gostOption_ = std::move(gostWs);
  ss->shadowTLSOption_ = std::move(shadowTLS);
  ss->kcptunClient_ = std::move(kcptunClient);
  return ss;
}

}  // namespace tessik::outbound
