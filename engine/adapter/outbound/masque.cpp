#include "adapter/outbound/masque.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "adapter/outbound/util.h"
#include "common/base64/base64.h"
#include "common/httpclient/http2.h"
#include "common/run_on.h"
#include "common/sync/channel.h"
#include "component/quic/masque_h3.h"
#include "component/tls/tls_conn.h"
#include "config/parsers.h"
#include "dns/resolver.h"
#include "listener/netstack/netstack.h"
#include "log/log.h"
#include "transport/masque/masque.h"
#include "transport/tuic/common/congestion.h"

// The service this client speaks to by default; empty in this build, so that no outside
// service is named or reached unless a profile says so.
#ifndef TESSIK_MASQUE_DEFAULT_URI
#define TESSIK_MASQUE_DEFAULT_URI ""
#endif
#ifndef TESSIK_MASQUE_DEFAULT_SNI
#define TESSIK_MASQUE_DEFAULT_SNI ""
#endif

namespace tessik::outbound {

namespace {

using listener::netstack::Endpoint;
using listener::netstack::Netstack;

constexpr int kMasqueDefaultMTU = 1280;
constexpr uint16_t kMasqueInitialPacket = 1242;
constexpr auto kMasqueKeepAlive = std::chrono::seconds(30);
// Packets the stack made while no tunnel took them; more are dropped, as a full link would.
// The stack sends a connection's whole window at once, and it has no selective
// acknowledgements: a loss in a burst costs the flow a retransmission time-out, after which
// it resends all in flight. So the queues on the way must hold a burst: this one several
// windows of kMasqueWindow, the tunnel's receiving queues at least one.
constexpr size_t kMasqueOutQueue = 4096;
constexpr uint32_t kMasqueWindow = 1u << 20;
constexpr size_t kMasquePacketBuffer = 16384;
// Packets given to the stack before its acknowledgements go out.
constexpr size_t kMasqueBurst = 64;

using PacketQueue = sync::Channel<std::vector<uint8_t>>;

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

}  // namespace

// What the adapter's tasks share with it: the packets the stack made, for the tunnel.
struct Masque::Flows {
  PacketQueue out{kMasqueOutQueue};
};

// One tunnel: its IP connection and what closes its carrier.
struct Masque::Tunnel {
  std::unique_ptr<masque::IpConn> ip;
  std::function<void()> closeCarrier;
  context::CancelFunc cancel;
};

namespace {

Task<Result<std::vector<uint8_t>>> NextOutgoing(std::shared_ptr<Masque::Flows> flows) {
  auto p = co_await flows->out.Receive();
  if (!p) co_return Fail(ErrNetClosing());
  co_return std::move(*p);
}

bool IsClosedConn(const Error& err) {
  return Is(err, ErrNetClosing());
}

// Stack to tunnel: each packet the stack made, as it comes.
Task<void> RelayToTunnel(std::string name, std::shared_ptr<Masque::Flows> flows,
                         std::shared_ptr<Netstack> stack, std::shared_ptr<Masque::Tunnel> tunnel,
                         context::ContextPtr ctx) {
  for (;;) {
    // A packet already waiting is taken without the cancellable wait's cost.
    std::optional<std::vector<uint8_t>> ready;
    if (!ctx->IsDone()) ready = flows->out.TryReceive();
    Result<std::vector<uint8_t>> packet = std::vector<uint8_t>{};
    if (ready) {
      packet = std::move(*ready);
    } else {
      packet = co_await context::RunWithContext(ctx, NextOutgoing(flows));
    }
    if (!packet) {
      if (!ctx->IsDone()) {
        log::Errorln("[Masque]({}) error reading from TUN device: {}", name, packet.error().Text());
      }
      break;
    }
    auto icmp = co_await tunnel->ip->WritePacket(*packet);
    if (!icmp) {
      if (IsClosedConn(icmp.error())) {
        log::Errorln("[Masque]({}) connection closed while writing to IP connection: {}", name,
                     icmp.error().Text());
        break;
      }
      log::Warnln("[Masque]({}) error writing to IP connection: {}, continuing...", name,
                  icmp.error().Text());
      continue;
    }
    if (!icmp->empty()) {
      stack->Input(*icmp);
      stack->Flush();
    }
  }
  tunnel->cancel();
}

// Tunnel to stack.
Task<void> RelayToStack(std::string name, std::shared_ptr<Netstack> stack,
                        std::shared_ptr<Masque::Tunnel> tunnel) {
  std::vector<uint8_t> buffer(kMasquePacketBuffer);
  for (;;) {
    auto n = co_await tunnel->ip->ReadPacket(buffer);
    if (!n) {
      if (IsClosedConn(n.error())) {
        log::Errorln("[Masque]({}) {}", name, n.error().Text());
        break;
      }
      log::Warnln("[Masque]({}) error reading from IP connection: {}, continuing...", name,
                  n.error().Text());
      continue;
    }
    // The packets that came with it go in before the stack's held acknowledgements are sent:
    // one per burst instead of one per segment, each of which the tunnel carries back.
    stack->Input(std::span<const uint8_t>(buffer).first(*n));
    for (size_t more = 0; more < kMasqueBurst; ++more) {
      auto next = tunnel->ip->TryReadPacket(buffer);
      if (!next) break;
      stack->Input(std::span<const uint8_t>(buffer).first(*next));
    }
    stack->Flush();
  }
  tunnel->cancel();
}

Result<EvpKey> DecodePrivateKey(std::string_view text) {
  auto der = base64::Decode(text);
  if (!der) return Fail(Errorf("failed to decode private key: {}", der.error().Text()));
  const uint8_t* p = der->data();
  EvpKey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der->size())));
  if (!key) {
    return Fail(Errorf("failed to parse private key: {}", "x509: failed to parse EC private key"));
  }
  return key;
}

Result<EvpKey> DecodePublicKey(std::string_view text) {
  auto der = base64::Decode(text);
  if (!der) return Fail(Errorf("failed to decode public key: {}", der.error().Text()));
  const uint8_t* p = der->data();
  EvpKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) {
    return Fail(Errorf("failed to parse public key: {}", "x509: failed to parse public key"));
  }
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC)
    return Fail("failed to assert public key as ECDSA");
  return key;
}

}  // namespace

Result<std::vector<net::Prefix>> MasqueOption::Prefixes() const {
  return LocalPrefixes(Ip, Ipv6);
}

Masque::Masque(const BaseParams& params, MasqueOption option)
    : Base(params), option_(std::move(option)) {
  auto life = context::WithCancel(context::Background());
  runCtx_ = std::move(life.ctx);
  runCancel_ = std::move(life.cancel);
}

Masque::~Masque() {
  (void)Close();
}

Status Masque::Close() {
  if (runCancel_) runCancel_();
  if (flows_) flows_->out.Close();
  if (stack_) stack_->Close();
  return {};
}

constant::ProxyInfo Masque::ProxyInfo() const {
  return Base::ProxyInfo();
}

Task<Status> Masque::openTunnel(context::ContextPtr ctx) {
  auto tunnel = std::make_shared<Tunnel>();
  if (option_.Network == "h2") {
    auto settings = std::make_shared<tls::TlsSettings>(*tlsConfig_);
    settings->NextProtos = {"h2"};
    auto tlsContext = tls::TlsContext::NewClient(settings);
    if (!tlsContext) co_return Fail(tlsContext.error());
    httpclient::DialFunc dialTls = [this, tlsContext = *tlsContext](
                                       context::ContextPtr dctx, std::string,
                                       std::string) -> Task<Result<std::unique_ptr<net::Conn>>> {
      auto tcp = co_await DialServer(dctx);
      if (!tcp) co_return Fail(tcp.error());
      auto conn = tls::TlsConn::Client(std::move(*tcp), tlsContext);
      if (!conn) co_return Fail(conn.error());
      if (auto st = co_await context::RunWithContext(dctx,
                                                     [&]() -> Task<Result<bool>> {
                                                       auto hs = co_await (*conn)->Handshake();
                                                       if (!hs) co_return Fail(hs.error());
                                                       co_return true;
                                                     }());
          !st) {
        (void)(*conn)->Close();
        co_return Fail(st.error());
      }
      co_return std::unique_ptr<net::Conn>(std::move(*conn));
    };
    auto t = co_await masque::ConnectTunnelH2(ctx, std::move(dialTls), uri_);
    if (!t) co_return Fail(t.error());
    tunnel->ip = std::move(t->conn);
    tunnel->closeCarrier = [client = std::move(t->client)] { client->Close(ErrNetClosing()); };
  } else {
    auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer());
    if (!server) co_return Fail(server.error());
    auto pc = co_await Dialer()->ListenPacket(ctx, "udp", "", server->ToSocks());
    if (!pc) co_return Fail(pc.error());
    auto conn = co_await context::RunWithContext(
        ctx, quic::Dial(std::move(*pc), *server, tlsConfig_, quicConfig_, false));
    if (!conn) {
      if (masque::LoginRefused(conn.error())) co_return Fail(masque::ErrLoginFailed());
      co_return Fail(conn.error());
    }
    tuic::SetCongestionController(**conn, option_.CongestionController, option_.CWND,
                                  option_.BBRProfile);
    auto t = co_await masque::ConnectTunnel(ctx, *conn, uri_);
    if (!t) {
      // The connection owns the UDP socket: closing it closes both.
      (void)(*conn)->CloseWithError(0, "");
      co_return Fail(t.error());
    }
    tunnel->ip = std::move(t->conn);
    tunnel->closeCarrier = [session = std::move(t->transport), conn = *conn] {
      RunOnSoon(conn->Executor(), [session, conn] {
        session->Close(quic::h3dg::error::NoError, "");
        (void)conn->CloseWithError(0, "");
      });
    };
  }

  running_->store(true);
  auto tctx = context::WithCancel(runCtx_);
  tunnel->cancel = tctx.cancel;
  // Runs once: when a relay task stops or the adapter closes.
  context::AfterFunc(tctx.ctx, [tunnel, running = running_] {
    running->store(false);
    (void)tunnel->ip->Close();
    if (tunnel->closeCarrier) tunnel->closeCarrier();
  });
  auto executor = tunnel->ip->Executor();
  Spawn(executor, RelayToTunnel(option_.Name, flows_, stack_, tunnel, tctx.ctx));
  Spawn(executor, RelayToStack(option_.Name, stack_, tunnel));
  co_return Status{};
}

Task<Status> Masque::run(context::ContextPtr ctx) {
  if (running_->load()) co_return Status{};
  auto guard = co_await runMutex_.Lock();
  if (!guard) co_return Fail(guard.error());
  if (running_->load()) co_return Status{};
  if (auto err = runCtx_->Err()) co_return Fail(*err);
  co_return co_await openTunnel(std::move(ctx));
}

Task<Result<std::unique_ptr<constant::Conn>>> Masque::DialContext(context::ContextPtr ctx,
                                                                  MetadataPtr metadata) {
  if (auto st = co_await run(ctx); !st) co_return Fail(st.error());
  auto conn = co_await DialDestinationInStack(std::move(ctx), std::move(metadata), *stack_, addrs_,
                                              resolver_, Prefer());
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *this);
}

Task<Status> Masque::ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) {
  co_return co_await ResolveUDPWith(std::move(ctx), std::move(metadata), resolver_);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Masque::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await run(ctx); !st) co_return Fail(st.error());
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto pc = udp_->Open(stack_, addrs_);
  if (!pc) co_return Fail(pc.error());
  co_return newPacketConn(std::move(*pc), *this);
}

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& input) {
  MasqueOption option = input;
  const std::string addr = ServerAddr(option.Server, option.Port);
  BaseParams params =
      ServerParams(option.Basic, option.Name, addr, constant::AdapterType::Masque, option.UDP);
  params.XUDP = false;
  params.TFO = false;
  params.MPTCP = false;
  auto m = std::make_shared<Masque>(params, option);
  m->SetDialer(option.Basic.NewDialer(m->DialOptions()));

  auto priv = DecodePrivateKey(option.PrivateKey);
  if (!priv) return Fail(priv.error());
  auto pub = DecodePublicKey(option.PublicKey);
  if (!pub) return Fail(pub.error());

  m->uri_ = option.URI.empty() ? std::string(TESSIK_MASQUE_DEFAULT_URI) : option.URI;
  std::string sni = option.SNI.empty() ? std::string(TESSIK_MASQUE_DEFAULT_SNI) : option.SNI;
  if (m->uri_.empty()) return Fail("masque: no \"uri\" set and the build has no default");
  if (sni.empty()) return Fail("masque: no \"sni\" set and the build has no default");

  auto tls =
      masque::PrepareTlsConfig(priv->get(), pub->get(), std::move(sni), option.SkipCertVerify);
  if (!tls) return Fail(Errorf("failed to prepare TLS config: {}\n", tls.error().Text()));
  m->tlsConfig_ = std::move(*tls);

  m->quicConfig_.enableDatagrams = true;
  m->quicConfig_.packetSize = kMasqueInitialPacket;
  m->quicConfig_.keepAlivePeriod = kMasqueKeepAlive;

  auto prefixes = option.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  m->addrs_.SetPrefixes(*prefixes);

  const int mtu = option.MTU == 0 ? kMasqueDefaultMTU : option.MTU;
  if (mtu < 576 || mtu > 65535) {
    return Fail(Error::Wrap(Errorf("mtu {} out of range", mtu), "create device"));
  }
  m->flows_ = std::make_shared<Masque::Flows>();
  listener::netstack::Options so;
  so.MTU = static_cast<uint32_t>(mtu);
  so.BufferSize = kMasqueWindow;
  so.Executor = Workers::Default().Next();
  std::weak_ptr<Masque::Flows> weakFlows = m->flows_;
  so.Output = [weakFlows](std::span<const uint8_t> packet, uint32_t, uint32_t) {
    if (auto flows = weakFlows.lock()) {
      (void)flows->out.TrySend(std::vector<uint8_t>(packet.begin(), packet.end()));
    }
  };
  m->stack_ = Netstack::New(std::move(so));
  std::weak_ptr<StackFlows> weakUdp = m->udp_;
  m->stack_->SetUdpHandler(
      [weakUdp](Endpoint source, Endpoint destination, std::span<const uint8_t> payload) {
        if (auto udp = weakUdp.lock()) udp->Deliver(source, destination, payload);
      });

  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    // The adapter's own nameservers are reached through the tunnel itself; their dialers hold
    // the adapter weakly, so the resolver does not keep it alive.
    auto servers = config::parseNameServer(option.Dns, false, false);
    if (!servers) return Fail(servers.error());
    dns::Config dc;
    for (auto& ns : *servers) ns.ProxyAdapter = m;
    dc.Main = std::move(*servers);
    dc.IPv6 = std::ranges::any_of(m->addrs_.Prefixes(),
                                  [](const net::Prefix& p) { return !p.Addr().Unmap().Is4(); });
    m->resolver_ = dns::NewResolver(dc).main;
  }
  return m;
}

}  // namespace tessik::outbound
