#include "listener/sing_tun/handler.h"

#include "common/runtime.h"
#include "component/resolver/facade.h"
#include "context/context.h"
#include "log/log.h"

namespace tessik::listener::sing_tun {

bool ListenerHandler::ShouldHijackDns(const net::IpAddr& addr, uint16_t port) const {
  for (const auto& target : dnsAddrPorts_) {
    if (target.addr.IsUnspecified()) {
      if (port == 53) return true;
      continue;
    }
    if (target.addr == addr && target.port == port) return true;
  }
  return false;
}

bool ListenerHandler::skipPingForwardingByAddr(const net::IpAddr& addr) const {
  for (const auto* list : {&inet4_, &inet6_}) {
    for (const auto& prefix : *list) {
      if (prefix.Contains(addr)) return true;
    }
  }
  return resolver::IsFakeIP(addr);
}

Task<void> ListenerHandler::NewConnection(std::unique_ptr<net::Conn> conn, net::SocksAddress source,
                                          net::SocksAddress destination) const {
  if (destination.IsIp() && ShouldHijackDns(destination.Ip(), destination.Port())) {
    log::Debugln("[DNS] hijack tcp:{}", destination.String());
    auto ctx = context::Background();
    auto st = co_await resolver::RelayDnsConn(ctx, *conn, std::chrono::seconds(10));
    if (!st) common_->NewError(st.error());
    co_return;
  }
  // Named, not temporaries: a coroutine's by-value arguments must not be prvalues here.
  sing::ConnContext ctx;
  sing::Metadata metadata{.protocol = "tun", .source = source, .destination = destination};
  auto st = co_await common_->NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
  if (!st) common_->NewError(st.error());
}

Task<void> ListenerHandler::NewPacketConnection(std::unique_ptr<net::PacketConn> conn,
                                                net::SocksAddress source,
                                                net::SocksAddress destination) const {
  sing::ConnContext ctx;
  sing::Metadata metadata{.protocol = "tun", .source = source, .destination = destination};
  auto st =
      co_await common_->NewPacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
  if (!st) common_->NewError(st.error());
}

bool ListenerHandler::RelayDnsPacket(std::vector<uint8_t> query, DnsReply reply) const {
  // Each query waits on the DNS service on its own, but a flood of them must not grow tasks
  // without bound: past the limit a query is dropped, as a full socket buffer would.
  auto inFlight = dnsInFlight_;
  if (inFlight->fetch_add(1) >= kMaxDnsInFlight) {
    inFlight->fetch_sub(1);
    return false;
  }
  auto answer = [inFlight, query = std::move(query), reply = std::move(reply)]() -> Task<void> {
    struct Release {
      std::shared_ptr<std::atomic<int>> n;
      ~Release() { n->fetch_sub(1); }
    } release{inFlight};
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
    std::vector<uint8_t> space(resolver::kRelayPacketSize);
    auto answered =
        co_await resolver::RelayDnsPacket(ctx, query, space, resolver::kRelayPacketSize);
    cancel();
    if (!answered) co_return;  // a query that does not parse gets no reply
    reply(answered->bytes);
  };
  Spawn(Workers::Default().Next(), std::move(answer));
  return true;
}

}  // namespace tessik::listener::sing_tun
