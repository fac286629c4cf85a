#include "component/proxydialer/proxydialer.h"

#include <atomic>

#include "common/net/bind_packet_conn.h"
#include "common/net/packet/packet.h"
#include "component/proxydialer/services.h"

namespace tessik::proxydialer {

namespace {

std::atomic<std::shared_ptr<Statistics>> gStatistics;
std::atomic<std::shared_ptr<const ProxyTable>> gProxyTable;

constant::MetadataPtr InnerMetadata() {
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->Type = constant::Type::INNER;
  return metadata;
}

class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(std::shared_ptr<constant::ProxyAdapter> proxy, bool statistic)
      : proxy_(std::move(proxy)), statistic_(statistic) {}

  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx, std::string network,
                                                       std::string address) override {
    auto metadata = InnerMetadata();
    if (auto st = metadata->SetRemoteAddress(address); !st) co_return Fail(st.error());
    if (network.find("udp") == std::string::npos) {
      auto conn = co_await proxy_->DialContext(ctx, metadata);
      if (!conn) co_return Fail(conn.error());
      std::unique_ptr<constant::Conn> out = std::move(*conn);
      if (statistic_) {
        if (auto statistics = gStatistics.load()) {
          out = statistics->NewTCPTracker(std::move(out), metadata);
        }
      }
      co_return std::unique_ptr<net::Conn>(std::move(out));
    }
    metadata->NetWork = constant::NetWork::UDP;
    auto pc = co_await listenPacket(ctx, metadata);
    if (!pc) co_return Fail(pc.error());
    if (!metadata->Resolved()) {
      if (auto st = co_await (*pc)->ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
    }
    std::unique_ptr<net::PacketConn> plain = std::move(*pc);
    co_return net::NewBindPacketConn(std::move(plain), metadata->UDPAddr());
  }

  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(
      context::ContextPtr ctx, std::string, std::string, net::SocksAddress destination) override {
    auto metadata = InnerMetadata();
    metadata->NetWork = constant::NetWork::UDP;
    if (destination.IsIp()) metadata->DstIP = destination.Ip().Unmap();
    metadata->DstPort = destination.Port();
    auto pc = co_await listenPacket(std::move(ctx), metadata);
    if (!pc) co_return Fail(pc.error());
    co_return std::unique_ptr<net::PacketConn>(std::move(*pc));
  }

 private:
  Task<Result<std::unique_ptr<constant::PacketConn>>> listenPacket(context::ContextPtr ctx,
                                                                   constant::MetadataPtr metadata) {
    auto pc = co_await proxy_->ListenPacketContext(std::move(ctx), metadata);
    if (!pc) co_return Fail(pc.error());
    std::unique_ptr<constant::PacketConn> out = std::move(*pc);
    if (statistic_) {
      if (auto statistics = gStatistics.load()) {
        out = statistics->NewUDPTracker(std::move(out), metadata);
      }
    }
    co_return out;
  }

  const std::shared_ptr<constant::ProxyAdapter> proxy_;
  const bool statistic_;
};

class byNameProxyDialer final : public constant::Dialer {
 public:
  explicit byNameProxyDialer(std::string proxyName) : proxyName_(std::move(proxyName)) {}

  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx, std::string network,
                                                       std::string address) override {
    auto d = Resolve();
    if (!d) co_return Fail(d.error());
    co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
  }

  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(
      context::ContextPtr ctx, std::string network, std::string address,
      net::SocksAddress destination) override {
    auto d = Resolve();
    if (!d) co_return Fail(d.error());
    co_return co_await (*d)->ListenPacket(std::move(ctx), std::move(network), std::move(address),
                                          std::move(destination));
  }

 private:
  // The current table at every call: a configuration applied meanwhile is seen at once.
  Result<std::shared_ptr<constant::Dialer>> Resolve() const {
    auto table = gProxyTable.load();
    constant::ProxyPtr proxy = table ? table->Find(proxyName_) : nullptr;
    if (!proxy) return Fail(ErrProxyNotFound(proxyName_));
    return std::make_shared<proxyDialer>(std::move(proxy), true);
  }

  const std::string proxyName_;
};

class addrDialer final : public AddrDialer {
 public:
  explicit addrDialer(std::shared_ptr<constant::Dialer> dialer) : cDialer_(std::move(dialer)) {}

  Task<Result<std::unique_ptr<net::Conn>>> DialContext(context::ContextPtr ctx, std::string network,
                                                       net::SocksAddress destination) override {
    co_return co_await cDialer_->DialContext(std::move(ctx), std::move(network),
                                             destination.String());
  }

  Task<Result<std::unique_ptr<net::PacketConn>>> ListenPacket(
      context::ContextPtr ctx, net::SocksAddress destination) override {
    net::SocksAddress remote;
    if (destination.IsIp()) remote = net::SocksAddress(destination.Ip(), destination.Port());
    co_return co_await cDialer_->ListenPacket(std::move(ctx), "udp", "", std::move(remote));
  }

 private:
  const std::shared_ptr<constant::Dialer> cDialer_;
};

}  // namespace

void SetStatistics(std::shared_ptr<Statistics> statistics) {
  gStatistics.store(std::move(statistics));
}
std::shared_ptr<Statistics> GetStatistics() {
  return gStatistics.load();
}
void SetProxyTable(std::shared_ptr<const ProxyTable> table) {
  gProxyTable.store(std::move(table));
}
std::shared_ptr<const ProxyTable> GetProxyTable() {
  return gProxyTable.load();
}

Error ErrProxyNotFound(const std::string& name) {
  return Errorf("proxyName[{}] not found", name);
}

std::shared_ptr<constant::Dialer> New(std::shared_ptr<constant::ProxyAdapter> proxy,
                                      bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

std::shared_ptr<constant::Dialer> NewByName(std::string proxyName) {
  return std::make_shared<byNameProxyDialer>(std::move(proxyName));
}

Task<Result<std::unique_ptr<net::Conn>>> SlowDownDialer::DialContext(context::ContextPtr ctx,
                                                                     std::string network,
                                                                     std::string address) {
  co_return co_await slowdown::Do(Slowdown, ctx,
                                  [&]() { return Dialer->DialContext(ctx, network, address); });
}

Task<Result<std::unique_ptr<net::PacketConn>>> SlowDownDialer::ListenPacket(
    context::ContextPtr ctx, std::string network, std::string address,
    net::SocksAddress destination) {
  co_return co_await slowdown::Do(
      Slowdown, ctx, [&]() { return Dialer->ListenPacket(ctx, network, address, destination); });
}

std::shared_ptr<SlowDownDialer> NewSlowDownDialer(std::shared_ptr<constant::Dialer> dialer,
                                                  std::shared_ptr<slowdown::SlowDown> slowDown) {
  return std::make_shared<SlowDownDialer>(std::move(dialer), std::move(slowDown));
}

std::shared_ptr<AddrDialer> NewAddrDialer(std::shared_ptr<constant::Dialer> dialer) {
  return std::make_shared<addrDialer>(std::move(dialer));
}

}  // namespace tessik::proxydialer
