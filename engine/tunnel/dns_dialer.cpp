#include "tunnel/dns_dialer.h"

#include <atomic>

#include "common/net/bind_packet_conn.h"
#include "component/dialer/dialer.h"
#include "component/resolver/facade.h"

namespace tessik::tunnel {

namespace {

std::atomic<std::shared_ptr<DNSDialerTunnel>> gTunnel;

// A packet connection through `adapter` for `metadata`, logged and tracked by the tunnel when
// one is set.
Task<Result<std::unique_ptr<constant::PacketConn>>> ListenThrough(context::ContextPtr ctx,
                                                                  constant::MetadataPtr metadata,
                                                                  constant::ProxyAdapter& adapter,
                                                                  constant::RulePtr rule) {
  if (!adapter.SupportUDP()) co_return Fail(ErrUDPNotSupported(adapter.Name()));
  auto tunnel = GetDNSDialerTunnel();
  auto pc = co_await adapter.ListenPacketContext(ctx, metadata);
  if (!pc) {
    if (tunnel) tunnel->LogMetadataErr(*metadata, rule, adapter, pc.error());
    co_return Fail(pc.error());
  }
  if (tunnel) tunnel->LogMetadata(*metadata, rule, **pc);
  std::unique_ptr<constant::PacketConn> tracked = std::move(*pc);
  if (tunnel) tracked = tunnel->TrackUDP(std::move(tracked), metadata, rule);
  co_return tracked;
}

}  // namespace

void SetDNSDialerTunnel(std::shared_ptr<DNSDialerTunnel> tunnel) {
  gTunnel.store(std::move(tunnel));
}
std::shared_ptr<DNSDialerTunnel> GetDNSDialerTunnel() {
  return gTunnel.load();
}

Error ErrUDPNotSupported(std::string_view adapterName) {
  return Errorf("proxy adapter [{}] UDP is not supported", adapterName);
}

struct DNSDialer::Choice {
  std::shared_ptr<constant::ProxyAdapter> adapter;  // null: a direct dial
  constant::RulePtr rule;
  std::string interfaceName;  // for a direct dial
};

DNSDialer::DNSDialer(resolver::ResolverPtr r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                     std::string proxyName)
    : r_(std::move(r)),
      proxyAdapter_(proxyAdapter),
      hasProxyAdapter_(proxyAdapter != nullptr),
      proxyName_(std::move(proxyName)) {}

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r,
                          std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                          std::string proxyName) {
  return std::make_shared<const DNSDialer>(std::move(r), std::move(proxyAdapter),
                                           std::move(proxyName));
}

Task<Status> DNSDialer::ResolveDestination(const context::ContextPtr& ctx,
                                           const constant::MetadataPtr& metadata) const {
  if (metadata->DstIP.IsValid()) co_return Status{};
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata->Host, r_);
  if (!ip) co_return Fail(ip.error());
  metadata->DstIP = *ip;
  co_return Status{};
}

Task<Result<DNSDialer::Choice>> DNSDialer::Choose(const context::ContextPtr& ctx,
                                                  const constant::MetadataPtr& metadata) const {
  Choice choice;
  if (hasProxyAdapter_) {
    choice.adapter = proxyAdapter_.lock();
    if (!choice.adapter) co_return Fail("dns dialer: the proxy adapter is gone");
    co_return choice;
  }
  if (proxyName_.empty()) co_return choice;
  auto tunnel = GetDNSDialerTunnel();
  if (proxyName_ == "RULES") {
    // The IP rules need the address before the walk.
    if (auto st = co_await ResolveDestination(ctx, metadata); !st) co_return Fail(st.error());
    if (!tunnel) co_return choice;
    auto chosen = co_await tunnel->ResolveMetadata(metadata);
    if (!chosen) co_return Fail(chosen.error());
    choice.adapter = chosen->proxy;
    choice.rule = chosen->rule;
    co_return choice;
  }
  if (tunnel) {
    if (auto proxy = tunnel->Proxy(proxyName_)) {
      metadata->SpecialProxy = proxyName_;
      choice.adapter = std::move(proxy);
      co_return choice;
    }
  }
  choice.interfaceName = proxyName_;
  co_return choice;
}

Task<Result<std::unique_ptr<net::Conn>>> DNSDialer::DialContext(context::ContextPtr ctx,
                                                                std::string network,
                                                                std::string address) const {
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->Type = constant::Type::INNER;
  if (auto st = metadata->SetRemoteAddress(address); !st) co_return Fail(st.error());
  bool udp = network.find("tcp") == std::string::npos;
  if (udp) {
    metadata->NetWork = constant::NetWork::UDP;
    if (auto st = co_await ResolveDestination(ctx, metadata); !st) co_return Fail(st.error());
  }
  auto choice = co_await Choose(ctx, metadata);
  if (!choice) co_return Fail(choice.error());
  auto tunnel = GetDNSDialerTunnel();

  std::vector<dialer::Option> options;
  if (!choice->interfaceName.empty())
    options.push_back(dialer::WithInterface(choice->interfaceName));

  if (udp) {
    if (!choice->adapter) {
      std::string target =
          net::JoinHostPort(metadata->DstIP.String(), std::to_string(metadata->DstPort));
      co_return co_await dialer::DialContext(std::move(ctx), network, target, std::move(options));
    }
    auto pc = co_await ListenThrough(ctx, metadata, *choice->adapter, choice->rule);
    if (!pc) co_return Fail(pc.error());
    co_return net::NewBindPacketConn(std::move(*pc), metadata->UDPAddr());
  }

  if (!choice->adapter) {
    options.push_back(dialer::WithResolver(r_));
    co_return co_await dialer::DialContext(std::move(ctx), network, address, std::move(options));
  }
  auto& adapter = *choice->adapter;
  if (adapter.IsL3Protocol(*metadata)) {
    if (auto st = co_await ResolveDestination(ctx, metadata); !st) co_return Fail(st.error());
    metadata->Host.clear();
  }
  auto conn = co_await adapter.DialContext(ctx, metadata);
  if (!conn) {
    if (tunnel) tunnel->LogMetadataErr(*metadata, choice->rule, adapter, conn.error());
    co_return Fail(conn.error());
  }
  if (tunnel) tunnel->LogMetadata(*metadata, choice->rule, **conn);
  std::unique_ptr<constant::Conn> tracked = std::move(*conn);
  if (tunnel) tracked = tunnel->TrackTCP(std::move(tracked), metadata, choice->rule);
  co_return std::unique_ptr<net::Conn>(std::move(tracked));
}

Task<Result<std::unique_ptr<net::PacketConn>>> DNSDialer::ListenPacket(context::ContextPtr ctx,
                                                                       std::string network,
                                                                       std::string address) const {
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->NetWork = constant::NetWork::UDP;
  metadata->Type = constant::Type::INNER;
  if (auto st = metadata->SetRemoteAddress(address); !st) co_return Fail(st.error());
  if (auto st = co_await ResolveDestination(ctx, metadata); !st) co_return Fail(st.error());
  auto choice = co_await Choose(ctx, metadata);
  if (!choice) co_return Fail(choice.error());
  if (!choice->adapter) {
    std::vector<dialer::Option> options;
    if (!choice->interfaceName.empty()) {
      options.push_back(dialer::WithInterface(choice->interfaceName));
    }
    co_return co_await dialer::ListenPacket(std::move(ctx), network, "",
                                            net::SocksAddress(metadata->DstIP, metadata->DstPort),
                                            std::move(options));
  }
  auto pc = co_await ListenThrough(ctx, metadata, *choice->adapter, choice->rule);
  if (!pc) co_return Fail(pc.error());
  co_return std::unique_ptr<net::PacketConn>(std::move(*pc));
}

}  // namespace tessik::tunnel
