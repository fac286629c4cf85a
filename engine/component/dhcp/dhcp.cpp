#include "component/dhcp/dhcp.h"

#include <sys/socket.h>

#include <array>
#include <optional>
#include <random>

#include "common/net/socket_conn.h"
#include "common/sync/channel.h"
#include "component/dhcp/dhcpv4.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"

namespace tessik::dhcp {

namespace {

using IpList = std::vector<net::IpAddr>;
// What the offer reader hands over: the servers, or nothing when it ended without them.
using Offer = std::optional<IpList>;

uint32_t RandomXid() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

Task<void> ReadOffer(std::shared_ptr<net::PacketConn> sock, uint32_t xid,
                     std::shared_ptr<sync::Channel<Offer>> out) {
  std::array<uint8_t, 576> buffer{};
  for (;;) {
    auto got = co_await sock->ReadFrom(buffer);
    if (!got) break;  // closing the socket ends the reader here
    auto message = Decode(std::span(buffer).first(got->n));
    if (!message || message->Type() != MessageType::Offer || message->xid != xid) continue;
    out->TrySend(Offer(DomainNameServers(*message)));
    co_return;
  }
  out->TrySend(Offer());
}

Task<Result<Offer>> ReceiveOffer(std::shared_ptr<sync::Channel<Offer>> in) {
  auto offer = co_await in->Receive();
  co_return offer ? std::move(*offer) : Offer();
}

}  // namespace

const Error& ErrNotResponse() {
  static const Error& e = *new Error(Error::Sentinel("DHCP not responding"));
  return e;
}

const Error& ErrNotFound() {
  static const Error& e = *new Error(Error::Sentinel("DNS option not found"));
  return e;
}

Task<Result<std::unique_ptr<net::PacketConn>>> ListenDHCPClient(context::ContextPtr ctx,
                                                                std::string ifaceName) {
  // Linux delivers the server's broadcast replies only to sockets bound to the wildcard
  // address, so the socket listens on 0.0.0.0:68 and is pinned to the interface by index;
  // binding it to the interface's own address (as other systems allow) would never see the
  // offer. No remote address is given so that the pinning always applies.
  std::vector<dialer::Option> options;
  options.push_back(dialer::WithInterface(ifaceName));
  options.push_back(dialer::WithAddrReuse(true));
  auto conn = co_await dialer::ListenPacket(std::move(ctx), "udp4", "0.0.0.0:68",
                                            net::SocksAddress(), std::move(options));
  if (!conn) co_return Fail(conn.error());
  if (auto* socket = dynamic_cast<net::SocketReadiness*>(conn->get())) {
    int on = 1;
    if (::setsockopt(socket->NativeHandle(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
      Error err = Error::Wrap(Error::FromErrno(errno), "setsockopt SO_BROADCAST");
      (*conn)->Close();
      co_return Fail(err);
    }
  }
  co_return std::move(*conn);
}

Task<Result<std::vector<net::IpAddr>>> ResolveDNSFromDHCP(context::ContextPtr ctx,
                                                          std::string ifaceName) {
  auto listened = co_await ListenDHCPClient(ctx, ifaceName);
  if (!listened) co_return Fail(listened.error());
  std::shared_ptr<net::PacketConn> sock = std::move(*listened);
  struct Closer {
    std::shared_ptr<net::PacketConn>& sock;
    ~Closer() { sock->Close(); }
  } closer{sock};

  auto iface = iface::ResolveInterface(ifaceName);
  if (!iface) co_return Fail(iface.error());
  uint32_t xid = RandomXid();
  static constexpr std::array<uint8_t, 4> kRequested{OptionSubnetMask, OptionRouter,
                                                     OptionDomainName, OptionDomainNameServer};
  auto discovery = NewDiscovery((*iface)->HardwareAddr, xid, kRequested);
  if (!discovery) co_return Fail(discovery.error());

  auto offers = std::make_shared<sync::Channel<Offer>>(1);
  auto executor = co_await asio::this_coro::executor;
  Spawn(executor, ReadOffer(sock, xid, offers));

  auto wire = Encode(*discovery);
  auto sent = co_await sock->WriteTo(wire, net::Addr::Udp(net::IpAddr::V4(255, 255, 255, 255), 67));
  if (!sent) co_return Fail(sent.error());

  auto offer = co_await context::RunWithContext(ctx, ReceiveOffer(offers));
  if (!offer) co_return Fail(ErrNotResponse());
  if (!*offer) co_return Fail(ErrNotFound());
  co_return std::move(**offer);
}

}  // namespace tessik::dhcp
