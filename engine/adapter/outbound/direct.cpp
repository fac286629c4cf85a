#include "adapter/outbound/direct.h"

#include <sys/socket.h>

#include "common/net/socket_conn.h"
#include "component/resolver/facade.h"
#include "component/resolver/resolver.h"

namespace tessik::outbound {

namespace {

constexpr int kFlowReceiveBuffer = 1 << 20;

}  // namespace

Direct::Direct(const BaseParams& params, loopback::DetectorPtr detector)
    : Base(params),
      loopBack_(std::move(detector)),
      dialOption_(dialer::NewDialer(DialOptions()).Opt) {}

Task<Result<std::unique_ptr<constant::Conn>>> Direct::DialContext(context::ContextPtr ctx,
                                                                  MetadataPtr metadata) {
  if (auto check = loopback::CheckConn(loopBack_, *metadata); !check) {
    co_return Fail(check.error());
  }
  Result<std::unique_ptr<net::Conn>> c;
  if (metadata->Host.empty() && metadata->DstIP.IsValid()) {
    // Most connections name their destination by address: it goes to the socket as it is.
    c = co_await dialer::DialIP(std::move(ctx), "tcp", metadata->DstIP, metadata->DstPort,
                                dialOption_);
  } else {
    // The resolver is looked up per dial: a reload may replace it.
    dialer::option option = dialOption_;
    option.resolver = resolver::DirectDialResolver();
    const std::string address = metadata->RemoteAddress();
    c = co_await dialer::DialContextWith(std::move(ctx), "tcp", address, option);
  }
  if (!c) co_return Fail(c.error());
  co_return loopback::NewConn(loopBack_, NewConn(std::move(*c), *this));
}

Task<Result<std::unique_ptr<constant::PacketConn>>> Direct::ListenPacketContext(
    context::ContextPtr ctx, MetadataPtr metadata) {
  if (auto check = loopback::CheckPacketConn(loopBack_, *metadata); !check) {
    co_return Fail(check.error());
  }
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto d = dialer::NewDialer(DialOptions());
  auto pc = co_await d.ListenPacket(std::move(ctx), "udp", "",
                                    net::SocksAddress(metadata->DstIP.Unmap(), metadata->DstPort));
  if (!pc) co_return Fail(pc.error());
  // A flow's replies wait in this socket while its worker writes the last ones back: the
  // default buffer holds under a hundred full-size datagrams, well under a millisecond of a
  // fast server. The kernel charges only what is queued, so an idle flow costs nothing more.
  if (auto* socket = dynamic_cast<net::SocketReadiness*>(pc->get())) {
    int rcvbuf = kFlowReceiveBuffer;
    (void)::setsockopt(socket->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  co_return loopback::NewPacketConn(loopBack_, newPacketConn(std::move(*pc), *this));
}

Task<Status> Direct::ResolveUDP(context::ContextPtr ctx, MetadataPtr metadata) {
  if (metadata->Host.empty()) co_return Status{};
  auto direct = resolver::DirectDialResolver();
  if (metadata->DstIP.IsValid() && direct == resolver::ConfiguredResolver()) co_return Status{};
  auto ip = co_await resolver::ResolveIPWithResolver(std::move(ctx), metadata->Host, direct);
  if (!ip) co_return Fail(Error::Wrap(ip.error(), "can't resolve ip"));
  metadata->DstIP = *ip;
  co_return Status{};
}

namespace {

BaseParams BuiltIn(std::string name, constant::AdapterType type) {
  BaseParams params;
  params.Name = std::move(name);
  params.Type = type;
  params.UDP = true;
  return params;
}

}  // namespace

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseParams params;
  params.Name = option.Name;
  params.Type = constant::AdapterType::Direct;
  params.ProviderName = option.Basic.ProviderName;
  params.UDP = true;
  params.TFO = option.Basic.TFO;
  params.MPTCP = option.Basic.MPTCP;
  params.Interface = option.Basic.Interface;
  params.RoutingMark = option.Basic.RoutingMark;
  params.Prefer = option.Basic.IPVersion;
  return std::make_shared<Direct>(params, loopback::NewDetector());
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(BuiltIn("DIRECT", constant::AdapterType::Direct),
                                  loopback::NewDetector());
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(BuiltIn("COMPATIBLE", constant::AdapterType::Compatible),
                                  loopback::NewDetector());
}

}  // namespace tessik::outbound
