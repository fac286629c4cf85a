#include "adapter/outbound/socks5.h"

#include <cstring>
#include <utility>
#include <vector>

#include "adapter/outbound/util.h"
#include "transport/socks5/socks5.h"

namespace tessik::outbound {

namespace {

// Runs the client handshake on `c` under `ctx`; the bound address of the reply.
Task<Result<socks5::Addr>> clientHandshakeContext(context::ContextPtr ctx, net::Conn& c,
                                                  socks5::Addr destination, uint8_t command,
                                                  const socks5::User* user) {
  socks5::Addr bound;
  auto step = [&c, &destination, command, user, &bound]() -> Task<Status> {
    auto r = co_await socks5::ClientHandshake(c, destination, command, user);
    if (!r) co_return Fail(r.error());
    bound = *r;
    co_return Status{};
  };
  auto st = co_await RunHandshake(std::move(ctx), c, "socks5 handshake", step());
  if (!st) co_return Fail(st.error());
  co_return bound;
}

// The datagrams of one association. The UDP socket and the control connection are shared with
// the task that watches the control connection; either side only closes them.
class socksPacketConn final : public net::PacketConn {
 public:
  socksPacketConn(std::shared_ptr<net::PacketConn> udp, net::Addr rAddr,
                  std::shared_ptr<net::Conn> tcpConn)
      : udp_(std::move(udp)), rAddr_(std::move(rAddr)), tcpConn_(std::move(tcpConn)) {}

  net::Awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> payload,
                                         const net::Addr& to) override {
    socks5::Addr destination = socks5::ParseAddrToSocksAddr(to);
    if (destination.empty()) co_return Fail("address is invalid");
    auto datagram = socks5::EncodeUDPPacket(destination, payload);
    if (!datagram) co_return Fail(datagram.error());
    auto n = co_await udp_->WriteTo(*datagram, rAddr_);
    if (!n) co_return Fail(n.error());
    co_return payload.size();
  }

  // Anyone who learns the socket's port could answer in the relay's name (SOCKS5 datagrams
  // carry no authentication), so datagrams from any other source are dropped.
  net::Awaitable<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> buffer) override {
    for (;;) {
      auto r = co_await udp_->ReadFrom(buffer);
      if (!r) co_return Fail(r.error());
      if (!SameUdpEndpoint(r->from, rAddr_)) continue;
      auto packet = socks5::DecodeUDPPacket(std::span<const uint8_t>(buffer.data(), r->n));
      if (!packet) co_return Fail(packet.error());
      net::Addr from = packet->addr.UDPAddr();
      if (!from.IsValid()) co_return Fail("parse udp addr error");
      const size_t n = packet->payload.size();
      std::memmove(buffer.data(), packet->payload.data(), n);
      co_return net::ReadFromResult{.n = n, .from = std::move(from)};
    }
  }

  Status Close() override {
    (void)tcpConn_->Close();
    return udp_->Close();
  }
  net::Addr LocalAddr() const override { return udp_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return udp_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return udp_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return udp_->SetWriteDeadline(t); }
  net::Layer* Upstream() const override { return udp_.get(); }

 private:
  std::shared_ptr<net::PacketConn> udp_;
  net::Addr rAddr_;
  std::shared_ptr<net::Conn> tcpConn_;
};

// The association lasts as long as the control connection: once the server ends it (or it
// fails, or it is closed here) both connections are closed.
Task<void> WatchControl(std::shared_ptr<net::Conn> tcpConn, std::shared_ptr<net::PacketConn> udp) {
  std::vector<uint8_t> discard(512);
  for (;;) {
    auto n = co_await tcpConn->Read(discard);
    if (!n || *n == 0) break;
  }
  (void)tcpConn->Close();
  (void)udp->Close();
}

}  // namespace

Socks5::Socks5(const BaseParams& params, Socks5Option option,
               std::shared_ptr<const tls::TlsContext> tlsContext)
    : HandshakeProxy(params, option.Basic, std::move(tlsContext)), option_(std::move(option)) {}

Task<Result<std::unique_ptr<net::Conn>>> Socks5::Handshake(context::ContextPtr ctx,
                                                           std::unique_ptr<net::Conn> c,
                                                           MetadataPtr metadata) {
  std::vector<uint8_t> wire = serializesSocksAddr(*metadata);
  socks5::User user{option_.UserName, option_.Password};
  auto bound =
      co_await clientHandshakeContext(std::move(ctx), *c, socks5::Addr(wire), socks5::CmdConnect,
                                      option_.UserName.empty() ? nullptr : &user);
  if (!bound) {
    (void)c->Close();
    co_return Fail(bound.error());
  }
  co_return std::move(c);
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Socks5::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto dialed = co_await DialServer(ctx);
  if (!dialed) co_return Fail(dialed.error());
  auto secured = co_await Secure(ctx, std::move(*dialed));
  if (!secured) co_return Fail(secured.error());
  std::unique_ptr<net::Conn> c = std::move(*secured);
  socks5::User user{option_.UserName, option_.Password};
  auto bound = co_await clientHandshakeContext(
      ctx, *c, socks5::AddrFromStdAddrPort(net::IpAddr::V4Any(), 0), socks5::CmdUDPAssociate,
      option_.UserName.empty() ? nullptr : &user);
  if (!bound) {
    (void)c->Close();
    co_return Fail(Error::Wrap(bound.error(), "client hanshake error"));
  }
  net::Addr relay = bound->UDPAddr();
  if (!relay.IsValid()) {
    (void)c->Close();
    co_return Fail("invalid UDP bind address");
  }
  if (relay.Ip().IsUnspecified()) {
    // The server means "my own address": the one this adapter reaches it at.
    auto server = co_await resolveUDPAddr(ctx, "udp", Addr(), constant::DNSPrefer::IPv4Prefer);
    if (!server) {
      (void)c->Close();
      co_return Fail(server.error());
    }
    relay = net::Addr::Udp(server->Ip(), relay.Port());
  }
  auto pc = co_await Dialer()->ListenPacket(ctx, "udp", "", relay.ToSocks());
  if (!pc) {
    (void)c->Close();
    co_return Fail(pc.error());
  }
  std::shared_ptr<net::Conn> tcpConn = std::move(c);
  std::shared_ptr<net::PacketConn> udp = std::move(*pc);
  Spawn(co_await asio::this_coro::executor, WatchControl(tcpConn, udp));
  co_return newPacketConn(std::make_unique<socksPacketConn>(udp, relay, tcpConn), *this);
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  std::shared_ptr<const tls::TlsContext> tlsContext;
  if (option.TLS) {
    auto context = NewProxyTlsContext({.ServerName = option.Server,
                                       .SkipCertVerify = option.SkipCertVerify,
                                       .Fingerprint = option.Fingerprint,
                                       .Certificate = option.Certificate,
                                       .PrivateKey = option.PrivateKey});
    if (!context) return Fail(context.error());
    tlsContext = std::move(*context);
  }
  BaseParams params =
      ServerParams(option.Basic, option.Name, ServerAddr(option.Server, option.Port),
                   constant::AdapterType::Socks5, option.UDP);
  return std::make_shared<Socks5>(params, option, std::move(tlsContext));
}

}  // namespace tessik::outbound
